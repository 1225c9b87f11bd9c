// Helpers of the window tests: finding a control, filling the fields, counting paints.
#pragma once

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEvent>
#include <QStatusBar>
#include <QString>
#include <QWidget>
#include <algorithm>
#include <string>
#include <vector>

#include "client/tunnel_client_form.h"
#include "platform/qt/application.h"
#include "tunnel/SimulatedStack.h"

namespace v6tunnel::testing {

template <class T>
T* Child(QWidget& form, const char* name) {
  T* child = form.findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(child, nullptr) << name;
  return child;
}

// Server, user "alice" and password "secret", set directly.
inline void FillFields(TTunnelClientForm& form, const std::string& server) {
  form.SetFieldText(TField::TunnelServer, ShortString(server));
  form.SetFieldText(TField::Username, "alice");
  form.SetFieldText(TField::Password, "secret");
}

// A window test: the simulated stack, short time-outs, no saved settings, and the error box
// recorded in errors_.
class FormFixture : public ::testing::Test {
 protected:
  static void NoLoad(SettingsFields&) {}
  static void NoSave(const SettingsFields&) {}
  void SetUp() override {
    SelectStack(&stack_);
    options_.sendTimeout = 5;
    options_.receiveTimeout = 5;
    options_.loadSettings = NoLoad;
    options_.saveSettings = NoSave;
    options_.transportSetting = [] { return std::string(); };  // the registry is not read
    errors_.clear();
    platform::SetErrorBoxHook([this](const QString& text) { errors_.push_back(text); });
  }
  void TearDown() override {
    platform::SetErrorBoxHook({});
    SelectStack(nullptr);
  }
  QString Bar(QWidget& form, const char* name) {
    return Child<QStatusBar>(form, name)->currentMessage();
  }

  SimulatedStack stack_;
  TSessionOptions options_;
  std::vector<QString> errors_;
};

// Counts the paint events of a widget and remembers when each came.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* widget) {
    widget->installEventFilter(this);
    clock.start();
  }
  std::vector<qint64> at;  // milliseconds of `clock`
  QElapsedTimer clock;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) at.push_back(clock.elapsed());
    return false;
  }
  // Every moment of `asked` (of `clock`) was followed by a paint within `ms`.
  void ExpectPaintedWithin(const std::vector<qint64>& asked, qint64 ms) const {
    for (qint64 t : asked) {
      auto painted = std::lower_bound(at.begin(), at.end(), t);
      ASSERT_NE(painted, at.end()) << "asked at " << t << " ms, never painted";
      EXPECT_LE(*painted - t, ms) << "asked at " << t << " ms";
    }
  }
};

}  // namespace v6tunnel::testing
