// Pipes between the processes of a queue manager: the layouts both ends
// share and the client side that both ends use.
//
// A pipe is a pair of ends in shared memory: the initiator (terminus 0)
// sends requests, the responder (terminus 1) receives them and replies.
// Exchanges strictly alternate.  Small messages travel in the pipe's
// in-line area without allocation; larger ones are blocks of the pipe's
// message set.  The owner (the execution controller) creates, deletes and
// cleans up pipes; any process attaches an end.
//
// Baton and tokens: the end holding the baton has the turn to send (send
// passes it on, receive takes it).  An exclusive initiator that attaches
// without the baton (its predecessor died in mid-exchange) advances the
// initiator token and waits until the responder, at its next receive
// time-out, copies the token and posts it; the ends are in step again.
//
// Nothing here holds an address: each process resolves the in-line area
// from its handle.  Layouts are those every process and the interface
// library share.
#pragma once

#include <cstddef>

#include "xcshandles.h"

inline constexpr u32 zcpINITIATOR = 0;
inline constexpr u32 zcpRESPONDER = 1;

// Pipe states.
inline constexpr u32 zcpSTATE_ACTIVE = 0;
inline constexpr u32 zcpSTATE_SHUT = 1;

// Message states of an end's slot.
inline constexpr i32 zcpMSG_NONE = -1;
inline constexpr i32 zcpMSG_BLOCK = -2;  // a block of the message set
// 0 or more: offset of the message's header in the in-line area

// Flags of an end.
inline constexpr u32 zcpEND_MSGSET_CONNECTED = 0x1;
inline constexpr u32 zcpEND_BATON = 0x2;
inline constexpr u32 zcpEND_NO_MESSAGE = 0x4;  // returned by zcpQueryTerminus only
inline constexpr u32 zcpEND_CANCELLED = 0x8;

// Flags of a pipe.  The creator gives 1 and 2; the owner side adds 4 or 8
// and keeps 0x100 for a pipe whose sets are its own (a named pipe).
inline constexpr u32 zcpPIPE_EXCLUSIVE = 0x1;
inline constexpr u32 zcpPIPE_MSGSET = 0x2;
inline constexpr u32 zcpPIPE_THREADED = 0x4;
inline constexpr u32 zcpPIPE_NOT_THREADED = 0x8;
inline constexpr u32 zcpPIPE_OWN_SETS = 0x100;

// Receive time-outs (seconds).
inline constexpr i32 zcpWAIT_FOREVER = -1;
inline constexpr i32 zcpWAIT_DEFAULT = -2;  // also "keep the current default" at attach

// A message whose code is this carries its result in its fifth word.
inline constexpr u32 zcpMSG_CODE_RESULT = 2026;

// Option of zcpCancelReceive: terminus 1 of a shut pipe may be cancelled.
inline constexpr u32 zcpCANCEL_SHUT_OK = 0x1;

// Pipe handle (68 bytes, by value; carried in messages and parameter files).
//   0 EyeCatcher "ZCP1"   4 PipeSet   32 ControlBlock
struct ZCP1 {
  char EyeCatcher[4];
  HSHMEMS PipeSet;
  HSHMEMB ControlBlock;
};
static_assert(sizeof(ZCP1) == 68);
static_assert(offsetof(ZCP1, ControlBlock) == 32);

// One end (104 bytes).  Its slot (Message, MessageState) is written by the
// other end's create before it posts, and emptied by this end; Flags are
// this end's, except that cancel and reset set or clear them from outside.
//
//   0 Event  44 Message  80 InlineAddress  84 MessageState  88 OwnerPid
//  92 OwnerThread  96 DefaultTimeout  100 Flags
struct PipeTerminus {
  HEV Event;  // posted when a message waits or a wait is cancelled
  HSHMEMB Message;
  u32 InlineAddress;  // always 0: each process resolves the in-line area itself
  i32 MessageState;
  u32 OwnerPid;  // 0 when free
  u32 OwnerThread;
  i32 DefaultTimeout;  // seconds, -1 for ever
  u32 Flags;
};
static_assert(sizeof(PipeTerminus) == 104);
static_assert(offsetof(PipeTerminus, MessageState) == 84);
static_assert(offsetof(PipeTerminus, Flags) == 100);

// The pipe control block (424 bytes, the first block of the pipe's set).
// PipeMutex (the pipe set's mutex) is held by the attached initiator of an
// exclusive pipe for the whole attachment, so initiators follow one another;
// it guards nothing else.  The ends' fields follow the rules of
// PipeTerminus; State is written by the owner and by shutdown.
//
//    0 EyeCatcher "ZCP2"    4 State          8 Subpool        24 PipeSet
//   52 MessageSet          80 InlineSize    84 InlineArea    120 Terminus[0]
//  224 Terminus[1]        328 Flags        332 OwnerWord     336 PipeMutex
//  380 InitiatorToken     384 ResponderToken  388 ReservedMessage
struct ZCP2 {
  char EyeCatcher[4];
  u32 State;
  HSUBPOOL Subpool;
  HSHMEMS PipeSet;
  HSHMEMS MessageSet;
  u32 InlineSize;
  HSHMEMB InlineArea;
  PipeTerminus Terminus[2];
  u32 Flags;
  u32 OwnerWord;  // the owner's heartbeat (seconds); not used by the client side
  HMTX PipeMutex;
  u32 InitiatorToken;
  u32 ResponderToken;
  HSHMEMB ReservedMessage;
};
static_assert(sizeof(ZCP2) == 424);
static_assert(offsetof(ZCP2, InlineArea) == 84);
static_assert(offsetof(ZCP2, Terminus) == 120);
static_assert(offsetof(ZCP2, Flags) == 328);
static_assert(offsetof(ZCP2, PipeMutex) == 336);
static_assert(offsetof(ZCP2, InitiatorToken) == 380);
static_assert(offsetof(ZCP2, ReservedMessage) == 388);

// Message header (8 bytes); the data (an IPCCMessage: eyecatcher, u32
// code, fields) follows it.
struct ZCP3 {
  char EyeCatcher[4];  // "ZCP3"
  u32 Length;
};
static_assert(sizeof(ZCP3) == 8);
// The length of a message the pipe handed over (its data, as the header in
// front of it says).
inline u32 zcpMessageLength(const void* message) {
  return static_cast<const ZCP3*>(message)[-1].Length;
}

// ---------------------------------------------------------------------------
// Owner side (the execution controller): the pipe tuning values, creating,
// deleting, freeing and resetting pipes, and the cache of given-back pipes
// (ktlzcpow.cpp).
// ---------------------------------------------------------------------------

// The name of the controller's request pipe, the one named pipe.
inline constexpr char zcpREQUEST_PIPE[] = "IPCCPSet";

// Classes of the cache of given-back pipes, by their flags, and how many
// handles each keeps.
inline constexpr u32 zcpCACHE_CLASSES = 4;
inline constexpr u32 zcpCACHE_DEPTH = 10;
constexpr u32 zcpCacheClass(u32 flags) {
  const bool msg = (flags & zcpPIPE_MSGSET) != 0, threaded = (flags & zcpPIPE_THREADED) != 0;
  return msg ? (threaded ? 0 : 1) : (threaded ? 2 : 3);
}
constexpr u32 zcpCacheLimit(u32 cls) { return cls < 2 ? zcpCACHE_DEPTH : 2; }

// Normalises the five pipe values of the session anchor's tuning table and
// makes the cache's lock; once, before the first pipe is made.
XCS_API xcsRC zcpInitTuningParms(void);
// A named pipe (its own "<name>_pipe" and "<name>_msg" sets; msgSet
// written) or an unnamed one in set with the message set *msgSet (from the
// cache when it holds one of its class).  Nothing is left of a failed
// create.
XCS_API xcsRC zcpCreatePipe(HSUBPOOL subpool, const char* name, HSHMEMS set, u32 threaded,
                            ZCP1* handle, u32 flags, HSHMEMS* msgSet, i32 heartbeat);
// final 1: the cache emptied and the pipe freed with its sets; final 0:
// the pipe reset into the cache, or freed when its class is full.
XCS_API xcsRC zcpDeletePipe(HSUBPOOL subpool, ZCP1 handle, u32 final);
// Always 0: errors of the frees are passed over.
XCS_API xcsRC zcpFreePipe(ZCP1 handle, u32 destroySets);
// The control block as a new pipe has it; flags, in-line area and events
// kept.
XCS_API xcsRC zcpCleanUpPipe(ZCP2* pipe);

// ---------------------------------------------------------------------------
// Client side (ktlzcpcl.cpp).
// ---------------------------------------------------------------------------
XCS_API xcsRC zcpAttachPipe(HSUBPOOL subpool, const char* name, ZCP1 handle, u32 terminus,
                            ZCP2** pipe, i32 defaultTimeout, u32 connect);
XCS_API xcsRC zcpDetachPipe(ZCP2* pipe, u32 terminus, u32 disconnect);
XCS_API xcsRC zcpCreateMessage(ZCP2* pipe, u32 terminus, u32 size, void** data);
XCS_API xcsRC zcpDeleteMessage(ZCP2* pipe, u32 terminus);
XCS_API xcsRC zcpSendOnPipe(ZCP2* pipe, u32 terminus);
XCS_API xcsRC zcpReceiveOnPipe(ZCP2* pipe, u32 terminus, void** data, i32 timeout);
XCS_API xcsRC zcpCancelReceive(ZCP2* pipe, u32 terminus, u32 options);
XCS_API xcsRC zcpShutdownPipe(ZCP1 handle, u32* idle);
XCS_API u32 zcpIsPipeActive(ZCP1 handle, u32 terminus);
XCS_API xcsRC zcpQueryTerminus(ZCP2* pipe, u32 terminus, u32* flags, i32* defaultTimeout);
XCS_API xcsRC zcpSyncWithResponder(ZCP2* pipe);
XCS_API xcsRC zcpResetBaton(ZCP1 handle, u32 clearOwner);
XCS_API xcsRC zcpFreeReservedMessage(ZCP2* pipe);
XCS_API u32 zcpCheckPipeInSync(ZCP2* pipe);

// ---------------------------------------------------------------------------
// The requester's identity (ktlzcppr.cpp).  Before it sends "ZMSA" or
// "ZMSH", and while it holds its exclusive attachment of "IPCCPSet", a
// requester connects to the controller's socket "<data>/qmgrs/<dir>/@ipcc/
// ipccpeer" (0660, the group of "@ipcc") and keeps the connection until the
// reply has come.  The controller accepts, within a second, until it finds
// the connection whose kernel-reported pid is the request's; its user and
// group are the requester's, whatever the request says.
// ---------------------------------------------------------------------------
inline constexpr char zcpPEER_SOCKET[] = "ipccpeer";

struct zcpPeer {
  u32 Pid;
  u32 Uid;
  u32 Gid;
};

// The requester's side: a connected socket (-1 and a code on failure).
XCS_API xcsRC zcpConnectPeerSocket(const char* dataPath, const char* dirName, i32* socketFd);
XCS_API void zcpClosePeerSocket(i32 socketFd);
// The controller's side: the listening socket made (an old socket of that
// name removed first), removed again, and one requester verified: 0 with
// its identity, zrcC_E_TIMEOUT when no connection of pid came within
// waitMs, zrcC_E_NO_RESOURCE otherwise.  Connections of other pids are
// closed.
XCS_API xcsRC zcpCreatePeerSocket(const char* dataPath, const char* dirName, i32* socketFd);
XCS_API void zcpRemovePeerSocket(const char* dataPath, const char* dirName, i32 socketFd);
XCS_API xcsRC zcpAcceptPeer(i32 socketFd, u32 pid, i32 waitMs, zcpPeer* peer);
