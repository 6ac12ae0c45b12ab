// The start and end commands qmlaunch and qmend, and the creation of a
// queue manager's default and system objects that qmlaunch's create mode
// (and the repository manager) runs through a connection.
#pragma once

#include "rrx.h"
#include "zslcm.h"

struct LOS;

// The arguments of qmlaunch: 0, 0x5607 ("?" alone), 0x7027 (*bad the
// offending word), 0x7048 (a name above 48 characters) or 0x7010 (no name
// and no default queue manager).  name has room for 49 characters.
XCS_API xcsRC zslGetSQMArgs(int argc, char** argv, u32* quiet, u32* create, char* name,
                            const char** bad);
// Starts qmexecctl for the queue manager (create mode with create 1) after
// removing startprm/ECRC: 0, or 0x7047 when the program cannot be started.
XCS_API xcsRC zslStartEC(const char* name, HSUBPOOL subpool, const char* directory,
                         const char* prefix, i32* controllerPid, u32 create);
// Waits, one second a turn, until the queue manager runs (0) or the
// controller has gone: then the 4-byte code of a regular startprm/ECRC, or
// what the running check answered.
XCS_API xcsRC zslWaitEC(const char* name, const char* directory, const char* prefix,
                        i32* controllerPid);
XCS_API int zslStartMain(int argc, char** argv);

// The arguments of qmend: 0, 0x5605 ("?" alone), 0x7027 or 0x7048; the end
// type 0 controlled, 1 immediate, 2 preemptive, 3 controlled and waited.
XCS_API xcsRC zslGetEQMArgs(int argc, char** argv, u32* endType, u32* quiet, char** name,
                            const char** bad);
// Attaches "IPCCPSet" of the queue manager's interprocess subpool as its
// requester: 0, 2162 (the pipe is shut) or 2059.
XCS_API xcsRC zslContactQM(const char* name, HSUBPOOL subpool, void** pipe);
// Sends "ZMSH" and takes the controller's pid, completion code and reason
// from "ZRSH": the reason, or 2059.
XCS_API xcsRC zslRequestShutdown(u32 endType, i32* controllerPid, u32* compCode, u32* reason);
XCS_API int zslEndMain(int argc, char** argv);

// The default and system objects (ktlzsldo.cpp).  Neither returns a
// result: every object is counted and a failed one reported in the queue
// manager's error log; the counts are shown as 0x8048.
XCS_API void zslCreateDefaultObjects(VKHCONN hconn, HSUBPOOL subpool, const char* qmName,
                                     u32 quiet, u32 replace);
XCS_API void zslCreateReposObjects(VKHCONN hconn, HSUBPOOL subpool, const char* qmName,
                                   u32 quiet, u32 replace);
XCS_API xcsRC zslDefine(VKHCONN hconn, HSUBPOOL subpool, const char* qmName, u32 quiet,
                        u32* created, u32* replaced, u32* failed, LOS* selector,
                        VKLONG selectorCount, const VKLONG* selectors, VKLONG intCount,
                        const VKLONG* ints, VKLONG charLength, const char* chars);
XCS_API xcsRC zslDefineChl(HSUBPOOL subpool, const char* qmName, u32* created, u32* replaced,
                           u32* failed, RCHN* file, RWRK* work, const char* channelName,
                           i32 channelType);
XCS_API void zslCrDefObjsErrHandler(HSUBPOOL subpool, const char* qmName, xcsRC reason,
                                    const char* objectName);
