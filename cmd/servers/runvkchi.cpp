// runvkchi, the channel initiator's wrapper, in the small form the
// controller relies on (it starts no channels): the execution controller
// starts it with the queue manager's name when qm.ini asks for
// a channel initiator, and it runs until the queue manager's end begins.
// The controller neither watches nor stops it, so it leaves by itself
// while the controller still ends: its detach is then an ordinary one, and
// nothing of the queue manager outlives the controller.
//
//   runvkchi -m <queue manager>
//
// Exit status: 0 once the queue manager ends or has gone; 36 for an option
// it does not take, 72 without a queue manager name; 1 when the queue
// manager cannot be joined.
#include "qmjoin.h"

int main(int argc, char** argv) {
  constexpr char kProgram[] = "runvkchi";
  int status = 0;
  const std::string name = qmjoin::queueManagerArgument(kProgram, argc, argv, &status);
  if (name.empty()) return status;
  qmjoin::Joined qm;
  if (qm.join(kProgram, name) != 0) return 1;
  // Looked at ten times a second: an end that takes the controller less
  // than that is rare, and a look costs a status read.
  while (!qm.ending()) xcsUSleep(100000);
  return 0;
}
