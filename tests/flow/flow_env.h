// flow_env.h: what the flow suite's environment offers its tests.
#ifndef TESTS_FLOW_FLOW_ENV_H
#define TESTS_FLOW_FLOW_ENV_H

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <string>

// The text of the simulator's log of a model ("platform", ...).
std::string sim_log(const char* model);

// The next count thread starts of the framework (osal_ThreadBegin) fail.
void fail_thread_starts(int count);

#endif
