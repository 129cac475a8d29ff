#include "common/ltrace_unit.h"

#include <unordered_map>
#include <vector>

namespace orvane {

// The boxes held back by a gathering: each distinct text once, with the number
// of its reports, in the order of first report.
struct TReportGathering::TBoxes {
  std::unordered_map<std::string, uint64_t> fCounts;
  std::vector<const std::string*> fOrder;  // keys of fCounts (their addresses are stable)
};

namespace {
TMessengerSink* gSink = nullptr;

void Trace(const std::string& line) {
  if (gSink && gSink->HasTrace()) gSink->TraceLine(line);
}

TReportGathering::TBoxes* gGathering = nullptr;  // of the living gathering

// The boxes every outermost gathering gathers into: one at a time lives, and
// a request that reports nothing then allocates nothing.
TReportGathering::TBoxes& SharedBoxes() {
  static TReportGathering::TBoxes boxes;
  return boxes;
}

// Shows Line in a modal box, or holds it back while a gathering lives.
void Box(const std::string& line) {
  if (gGathering) {
    const auto [entry, added] = gGathering->fCounts.try_emplace(line, 0);
    if (added) gGathering->fOrder.push_back(&entry->first);
    ++entry->second;
    return;
  }
  if (gSink) gSink->ShowBox(line);
}
}  // namespace

const TMessenger M;

TMessengerSink* SetMessengerSink(TMessengerSink* sink) {
  TMessengerSink* previous = gSink;
  gSink = sink;
  return previous;
}

TMessengerSink* GetMessengerSink() { return gSink; }

std::string JoinMessageValues(const TMessageValue& Vrt1, const TMessageValue& Vrt2, const TMessageValue& Vrt3,
                              const TMessageValue& Vrt4, const TMessageValue& Vrt5, const TMessageValue& Vrt6,
                              const TMessageValue& Vrt7, const TMessageValue& Vrt8,
                              const TMessageValue& Vrt9) {
  std::string line = Vrt1.Text();
  for (const TMessageValue* v : {&Vrt2, &Vrt3, &Vrt4, &Vrt5, &Vrt6, &Vrt7, &Vrt8, &Vrt9}) {
    if (!v->Text().empty()) {
      line += ' ';
      line += v->Text();
    }
  }
  return line;
}

#define ORVANE_MESSENGER_ARGS                                                          \
  const TMessageValue &Vrt1, const TMessageValue &Vrt2, const TMessageValue &Vrt3,     \
      const TMessageValue &Vrt4, const TMessageValue &Vrt5, const TMessageValue &Vrt6, \
      const TMessageValue &Vrt7, const TMessageValue &Vrt8, const TMessageValue &Vrt9
#define ORVANE_JOIN() JoinMessageValues(Vrt1, Vrt2, Vrt3, Vrt4, Vrt5, Vrt6, Vrt7, Vrt8, Vrt9)

void TMessenger::Mess(ORVANE_MESSENGER_ARGS) const { Trace(ORVANE_JOIN()); }

void TMessenger::Warning(ORVANE_MESSENGER_ARGS) const {
  Trace("Warning : ");
  Trace(ORVANE_JOIN());
}

void TMessenger::Error(ORVANE_MESSENGER_ARGS) const {
  const std::string line = ORVANE_JOIN();
  Trace("Error : ");
  Trace(line);
  Box(line);
}

void TMessenger::Show(ORVANE_MESSENGER_ARGS) const { Box(ORVANE_JOIN()); }

#undef ORVANE_JOIN
#undef ORVANE_MESSENGER_ARGS

void TMessenger::Refresh() const {
  if (gSink && gSink->HasTrace()) gSink->RefreshTrace();
}

TReportGathering::TReportGathering() : fBoxes(gGathering ? nullptr : &SharedBoxes()) {
  if (fBoxes) gGathering = fBoxes;
}

TReportGathering::~TReportGathering() {
  try {
    Show();
  } catch (...) {
    // A box that fails to show must not end the process while an error
    // unwinds; Show() has already stopped the gathering and freed its boxes.
  }
}

void TReportGathering::Show() {
  if (!fBoxes) return;
  // Detached first: a report made while a box is open is shown at once (or
  // gathered by a new gathering, which finds the shared boxes empty). The
  // texts keep their places when the map is swapped.
  TBoxes boxes;
  boxes.fCounts.swap(fBoxes->fCounts);
  boxes.fOrder.swap(fBoxes->fOrder);
  if (gGathering == fBoxes) gGathering = nullptr;
  fBoxes = nullptr;
  for (const std::string* text : boxes.fOrder)
    if (gSink) gSink->ShowBox(CountedText(*text, boxes.fCounts.at(*text)));
}

std::string TReportGathering::CountedText(const std::string& Text, uint64_t Count) {
  if (Count <= 1) return Text;
  return Text + " (" + std::to_string(Count) + " fois)";
}

}  // namespace orvane
