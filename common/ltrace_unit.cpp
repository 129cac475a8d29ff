#include "common/ltrace_unit.h"

namespace orvane {

namespace {
TMessengerSink* gSink = nullptr;

void Trace(const std::string& line) {
  if (gSink && gSink->HasTrace()) gSink->TraceLine(line);
}
}  // namespace

const TMessenger M;

TMessengerSink* SetMessengerSink(TMessengerSink* sink) {
  TMessengerSink* previous = gSink;
  gSink = sink;
  return previous;
}

TMessengerSink* GetMessengerSink() { return gSink; }

std::string JoinMessageValues(const TMessageValue& Vrt1, const TMessageValue& Vrt2,
                              const TMessageValue& Vrt3, const TMessageValue& Vrt4,
                              const TMessageValue& Vrt5, const TMessageValue& Vrt6,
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

#define ORVANE_MESSENGER_ARGS                                                      \
  const TMessageValue &Vrt1, const TMessageValue &Vrt2, const TMessageValue &Vrt3, \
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
  if (gSink) gSink->ShowBox(line);
}

void TMessenger::Show(ORVANE_MESSENGER_ARGS) const {
  if (gSink) gSink->ShowBox(ORVANE_JOIN());
}

#undef ORVANE_JOIN
#undef ORVANE_MESSENGER_ARGS

void TMessenger::Refresh() const {
  if (gSink && gSink->HasTrace()) gSink->RefreshTrace();
}

}  // namespace orvane
