// What the session controller needs of its window: field texts, the button, the two status
// bars and the keep-alive timer, and (beside them) news of the session log. The Qt form
// implements it; tests use a recording fake.
#pragma once

#include "util/short_string.h"

namespace v6tunnel {

class TSessionLog;

enum class TField { TunnelServer, Username, Password };
enum class TStatusBar { StatusBar1, StatusBar2 };

class TClientView {
 public:
  virtual ~TClientView() = default;

  virtual ShortString FieldText(TField field) const = 0;
  virtual void SetFieldText(TField field, const ShortString& text) = 0;
  virtual void SetButtonCaption(const ShortString& caption) = 0;
  virtual void SetButtonEnabled(bool enabled) = 0;
  // The text shows at once, also while the handler that set it still runs.
  virtual void SetStatusText(TStatusBar bar, const ShortString& text) = 0;
  virtual void SetTimerEnabled(bool enabled) = 0;
  // The session log has a new entry (the controller's Log()). A view may ignore it.
  virtual void SessionLogChanged(const TSessionLog& log) { (void)log; }
};

}  // namespace v6tunnel
