// The application object: one QApplication whose event delivery turns an exception that
// escapes a handler into the application's error box, after which the program goes on.
#pragma once

#include <QApplication>
#include <QString>
#include <exception>
#include <functional>

namespace v6tunnel::platform {

class TApplication : public QApplication {
 public:
  TApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

// Shows the error box (QMessageBox::critical) for an error that escaped a handler.
void ShowErrorBox(const QString& message);
void ShowException(const std::exception& error);

// Replaces the error box (tests record the message instead); an empty hook restores it.
using ErrorBoxHook = std::function<void(const QString& message)>;
void SetErrorBoxHook(ErrorBoxHook hook);

}  // namespace v6tunnel::platform
