// The simulated database's administration tool `nimbom`: status in both forms, start, stop,
// startnode, stopnode and clear, with fault knobs and a record of every run.
#ifndef TESTBED_NIMBOM_H
#define TESTBED_NIMBOM_H

namespace tb {

// The whole program; the installation root is two levels above the running executable.
int nimbom_main(int argc, char** argv);

}  // namespace tb

#endif  // TESTBED_NIMBOM_H
