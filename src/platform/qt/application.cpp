/*
 * Sends exceptions that escape a Qt event handler to a critical message box, or to the hook when
 * one is set.
 */
#include "platform/qt/application.h"

#include <QMessageBox>
#include <QWidget>

namespace v6tunnel::platform {
namespace {

// Built on first use, so it can be set before the application object exists.
ErrorBoxHook& Hook() {
  static ErrorBoxHook hook;
  return hook;
}

}  // namespace

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& error) {
    ShowException(error);
  } catch (...) {
    ShowErrorBox(QStringLiteral("Unknown error"));
  }
  // An event whose handler threw is reported as not handled.
  return false;
}

void ShowErrorBox(const QString& message) {
  if (Hook()) {
    Hook()(message);
    return;
  }
  QMessageBox::critical(QApplication::activeWindow(), QApplication::applicationDisplayName(),
                        message);
}

void ShowException(const std::exception& error) { ShowErrorBox(QString::fromLatin1(error.what())); }

void SetErrorBoxHook(ErrorBoxHook hook) { Hook() = std::move(hook); }

}  // namespace v6tunnel::platform
