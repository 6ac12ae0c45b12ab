// runvkchi, the channel initiator's wrapper, as a stand-in: the execution
// controller starts it with the queue manager's name when qm.ini asks for
// a channel initiator, and it waits until the queue manager has ended.
//
//   runvkchi -m <queue manager>
//
// Exit status: 0 once the queue manager has gone; 36 for an option it
// does not take, 72 without a queue manager name; 1 when the queue manager
// cannot be joined.
#include "stubjoin.h"

int main(int argc, char** argv) {
  constexpr char kProgram[] = "runvkchi";
  int status = 0;
  const std::string name = stub::queueManagerArgument(kProgram, argc, argv, &status);
  if (name.empty()) return status;
  stub::Joined qm;
  if (qm.join(kProgram, name) != 0) return 1;
  while (!qm.gone()) xcsUSleep(1000000);
  return 0;
}
