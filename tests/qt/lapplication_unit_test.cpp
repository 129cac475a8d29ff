// What the process decides before its application object exists: whether it
// runs itself again with the C library's heap on huge pages. It does so at
// most once, and never where the library would drop the setting.
#include "app/lapplication_unit.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvane {
namespace {

TEST(HugePagesStartTest, RunsAgainOnlyWhenTheSettingCanTakeHold) {
  struct Case {
    const char* name;
    THugePagesStart start;
    bool runAgain;
  };
  // The start that runs again: nothing set, the kernel in "madvise" mode.
  const THugePagesStart plain{nullptr, false, false, false, true};
  const auto with = [&](auto change) {
    THugePagesStart s = plain;
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"plain start", plain, true},
      {"caller's other tunables", with([](THugePagesStart& s) { s.Tunables = "glibc.malloc.tcache_count=5"; }), true},
      {"empty tunables", with([](THugePagesStart& s) { s.Tunables = ""; }), true},
      {"setting already there", with([](THugePagesStart& s) { s.Tunables = "glibc.malloc.hugetlb=1"; }), false},
      {"caller's own choice", with([](THugePagesStart& s) { s.Tunables = "a.b=1:glibc.malloc.hugetlb=0"; }), false},
      {"small pages asked for", with([](THugePagesStart& s) { s.SmallPagesAsked = true; }), false},
      {"kernel not in madvise mode", with([](THugePagesStart& s) { s.HugePagesOnRequest = false; }), false},
      // The new start whose setting the library dropped: once is enough.
      {"new start without the setting", with([](THugePagesStart& s) { s.RunAgainAlready = true; }), false},
      {"new start with other tunables",
       with([](THugePagesStart& s) {
         s.RunAgainAlready = true;
         s.Tunables = "glibc.malloc.tcache_count=5";
       }),
       false},
      // File capabilities or set-user-ID: the library drops GLIBC_TUNABLES.
      {"secure mode", with([](THugePagesStart& s) { s.SecureMode = true; }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(RunAgainForHugePages(c.start), c.runAgain) << c.name;
}

}  // namespace
}  // namespace orvane
