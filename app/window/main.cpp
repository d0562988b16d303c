// amqp1-client: the AMQP 1.0 client window. It takes no command line; its
// defaults come from the environment (see uDallowLogic.h).
#include <QApplication>

#include "uDallow.h"
#include "uMainThread.h"
#include "zeqVersion.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("AMQP 1.0.0 Client");
  QApplication::setApplicationVersion(ZEQ_AMQP1_VERSION);
  // Calls that the pack hands to the main thread run in this event loop.
  TQtMainThreadDispatcher dispatcher;
  int result;
  {
    TfrmDallow frmDallow;
    frmDallow.show();
    result = QApplication::exec();
  }
  return result;
}
