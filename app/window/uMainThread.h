// The main-thread hand-off of the pack, backed by Qt's event loop: calls
// posted from any thread run on the thread of the QApplication.
#pragma once

#include <functional>

#include "zeqMainThread.h"

class TQtMainThreadDispatcher : public zeq::TzeqMainThreadDispatcher {
 public:
  // Needs the QApplication to exist; installs itself as the pack's dispatcher
  // and goes back to the default when destroyed (before the QApplication).
  TQtMainThreadDispatcher();
  ~TQtMainThreadDispatcher() override;
  TQtMainThreadDispatcher(const TQtMainThreadDispatcher&) = delete;
  TQtMainThreadDispatcher& operator=(const TQtMainThreadDispatcher&) = delete;

  // Queues aCall for the application's event loop. A call that throws is
  // reported on standard error: an exception must not cross the event loop.
  void Post(std::function<void()> aCall) override;
  bool IsMainThread() const override;
};
