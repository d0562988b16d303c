/*
 * Carries calls from any thread to the application's thread as queued events, and tells a caller
 * whether it is on that thread already.
 */
#include "uMainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <exception>

TQtMainThreadDispatcher::TQtMainThreadDispatcher() {
  zeq::SetMainThreadDispatcher(this);
}

TQtMainThreadDispatcher::~TQtMainThreadDispatcher() {
  zeq::SetMainThreadDispatcher(nullptr);
}

void TQtMainThreadDispatcher::Post(std::function<void()> aCall) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;  // the application is gone: nothing runs any more
  // Queued even when posted from the main thread itself, so Post returns before aCall has run and
  // the caller must not wait for its effect there.
  QMetaObject::invokeMethod(
      app,
      [call = std::move(aCall)] {
        try {
          call();
        } catch (const std::exception& e) {
          qWarning("main-thread call failed: %s", e.what());
        } catch (...) {
          qWarning("main-thread call failed");
        }
      },
      Qt::QueuedConnection);
}

bool TQtMainThreadDispatcher::IsMainThread() const {
  QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}
