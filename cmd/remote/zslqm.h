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

// The create command qmbuild (ktlzslcq.cpp).  The arguments: 0, 0x5600
// ("?" alone) or the result of the first error, *bad the offending word.
// description, deadLetter and xmitQueue point into argv (empty when not
// given); logBlock starts as the log manager's default block and logGiven
// holds one flag per log option (alnFLAG_*).
struct HCFG;
XCS_API xcsRC zslGetCQMArgs(int argc, char** argv, const char** description,
                            u32* triggerInterval, const char** deadLetter,
                            const char** xmitQueue, u32* maxHandles, u32* maxUncommitted,
                            u32* makeDefault, u32* quiet, const char** name, HCFG* logBlock,
                            const char** logPath, u32* logGiven, const char** group,
                            const char** bad);
// The result of an error of option letter (and, for -l, the letter after).
XCS_API xcsRC zslMapCQMArgError(char letter, char logLetter);
// An option's value: the rest of the word when there is one, else the
// next word, which must not begin with '-'.  0, or 1 when there is none
// (*index then stays).
XCS_API u32 GetStringArgument(int argc, char** argv, int* index, const char* rest,
                              const char** value);
// A decimal number without sign and without trailing characters that
// fits 32 bits: 0, else 1.
XCS_API u32 GetNumericArgument(const char* value, u32* number);
// The prefix of a new queue manager: "VKSPREFIX" (at most 4045
// characters), else the machine's default prefix, else the installation's
// data root; one trailing '/' removed.  prefix has zutPATH_LEN bytes.
XCS_API void localzutGetPrefix(const char* defaultPrefix, char* prefix);
// The application group kept in the session anchor's block: 0 or 2195.
XCS_API xcsRC zslGroupIdCommandLine(const char* group);
XCS_API int zslCreateMain(int argc, char** argv);

// The delete command qmremove (ktlzsldq.cpp): 0, 0x5603 ("?" alone),
// 0x7027 (*bad the offending word) or 0x7048.
XCS_API xcsRC zslGetDQMArgs(int argc, char** argv, u32* quiet, const char** name,
                            const char** bad);
XCS_API int zslDeleteMain(int argc, char** argv);
