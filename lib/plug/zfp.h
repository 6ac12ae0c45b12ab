// Installable services: the lists the Service and ServiceComponent stanzas
// of qm.ini build, the installable-services set PLUGSET, and the framework
// that starts a service (loads its components, initialises them with
// version negotiation, builds their entry-point vectors), walks its
// components and ends it.  The readers are callbacks of the kernel
// utilities' qm.ini walk (zutini.h).
//
// A service lives in a process as its anchor "ZFSA" (private memory) with
// one entry-point vector "ZFEP" per component; the process's anchors are in
// zfpPlugProcess.  Component data of a service started for the queue manager
// is one block of PLUGSET that every process of the queue manager shares.
#pragma once

#include <cstddef>

#include "xcshandles.h"
#include "zutini.h"

// Service names and the highest interface versions the starters offer.
inline constexpr char zfpNAME_SERVICE[] = "NameService";
inline constexpr char zfpAUTHORIZATION_SERVICE[] = "AuthorizationService";
inline constexpr char zfpUSERID_SERVICE[] = "UserIdentifierService";
inline constexpr i32 zfpNAME_SERVICE_VERSION = 1;
inline constexpr i32 zfpAUTHORIZATION_SERVICE_VERSION = 3;
inline constexpr i32 zfpUSERID_SERVICE_VERSION = 1;

inline constexpr u32 zfpNAME_LEN = 48;
inline constexpr u32 zfpMODULE_LEN = 4096;  // 4095 characters kept and a NUL

// Options of the starts and ends: for the queue manager, in a process.
inline constexpr u32 zfpOPT_QMGR = 0;
inline constexpr u32 zfpOPT_PROCESS = 1;

// One Service stanza (88 bytes), in the session set and, copied, in PLUGSET.
//    0 Name[48]   48 EntryPoints   52 Next
struct ServiceEntry {
  char Name[zfpNAME_LEN];  // NUL-padded, not necessarily terminated
  u32 EntryPoints;
  HSHMEMB Next;  // null at the end
};
static_assert(sizeof(ServiceEntry) == 88);
static_assert(offsetof(ServiceEntry, Next) == 52);

// One ServiceComponent stanza (4232 bytes).
//    0 Service[48]   48 Name[48]   96 Module[4096]   4192 DataSize   4196 Next
struct ServiceComponentEntry {
  char Service[zfpNAME_LEN];
  char Name[zfpNAME_LEN];
  char Module[zfpMODULE_LEN];
  u32 DataSize;  // bytes of component data
  HSHMEMB Next;
};
static_assert(sizeof(ServiceComponentEntry) == 4232);
static_assert(offsetof(ServiceComponentEntry, DataSize) == 4192);
static_assert(offsetof(ServiceComponentEntry, Next) == 4196);

// The header block of PLUGSET (4280 bytes), built by the execution
// controller: its first 4100 bytes are the controller's ("ZFPS" first),
// then the two list heads and the component-data blocks of the name,
// authorisation and user identifier services, in that order.
//    0 Controller[4100]   4100 FirstService   4136 FirstComponent   4172 Data[3]
inline constexpr u32 zfpDATA_NAME = 0;
inline constexpr u32 zfpDATA_AUTHORIZATION = 1;
inline constexpr u32 zfpDATA_USERID = 2;
struct ZFPS {
  char EyeCatcher[4];  // "ZFPS"
  u8 Controller[4096];
  HSHMEMB FirstService;
  HSHMEMB FirstComponent;
  HSHMEMB Data[3];
};
static_assert(sizeof(ZFPS) == 4280);
static_assert(offsetof(ZFPS, FirstService) == 4100);
static_assert(offsetof(ZFPS, Data) == 4172);

// Private blocks of the process that started a service; they hold
// addresses and take native sizes.
struct ZFEP;
using zfpFunction = void (*)();

// The service anchor.  Its chain is built while the service starts and
// taken down when it ends; in between it is only read.  The cursor makes
// one walk at a time per process and service meaningful.
struct ZFSA {
  char EyeCatcher[4];  // "ZFSA"
  char Name[zfpNAME_LEN];
  u32 State;  // 1 when created
  ZFEP* First;
  ZFEP* Cursor;  // the component the walk returned last
  u32 EntryPoints;  // 2 or more
};

// A component's entry-point vector, its configuration handle (hconfig).
// Slot 0 is never called; slot 1 is the termination function; the
// service's own functions follow.  The component fills the slots during
// its initialisation; a null slot is a function it does not offer.
struct ZFEP {
  char EyeCatcher[4];  // "ZFEP"
  ZFSA* Owner;
  char Name[zfpNAME_LEN];
  ZFEP* Next;
  void* Module;  // handle from xcsLoadFunction
  void* Data;    // component data, null when it has none
  u32 Version;   // agreed at initialisation
  zfpFunction Slot[];  // ZFSA::EntryPoints slots
};

// Component entry points.
using zfpInitFn = void (*)(ZFEP* hconfig, u32 options, char* qmName, u32 dataSize, void* data,
                           i32* version, i32* compCode, i32* reason);
using zfpTermFn = void (*)(ZFEP* hconfig, u32 options, char* qmName, void* data, i32* compCode,
                           i32* reason);
inline constexpr u32 zfpSLOT_TERMINATE = 1;

// The process's started services (null while not started).
struct ZFPP {
  char EyeCatcher[4];  // "ZFPP"
  ZFSA* NameService;
  ZFSA* AuthorizationService;
  ZFSA* UserIdService;
};
XCS_DATA ZFPP zfpPlugProcess;

// Stanza readers (qm.ini walk callbacks).
XCS_API zutStanzaReadFn zfpServiceCB;
XCS_API zutStanzaReadFn zfpComponentCB;

// Starting and ending.
XCS_API xcsRC zfp_ss_start_service_global(HSUBPOOL subpool, const char* qmName, HSHMEMS plugSet,
                                          HSHMEMB header, const char* service, i32 maxVersion,
                                          ZFSA** anchor, HSHMEMB* data);
XCS_API xcsRC zfp_ss_start_service_process(HSUBPOOL subpool, const char* qmName, HSHMEMB header,
                                           const char* service, i32 maxVersion, ZFSA** anchor,
                                           HSHMEMB data);
XCS_API xcsRC zfp_ss_create_service(const char* service, u32 entryPoints, ZFSA** anchor);
XCS_API xcsRC zfp_ss_add_component(HSUBPOOL subpool, ZFSA* anchor, const char* qmName,
                                   i32 maxVersion, const char* module, const char* component,
                                   u32 dataSize, void* data, u32 options);
XCS_API xcsRC zfp_ss_delete_service_global(const char* qmName, HSHMEMS plugSet, ZFSA** anchor,
                                           HSHMEMB* data);
XCS_API xcsRC zfp_ss_delete_service_process(const char* qmName, ZFSA** anchor);

// Walking.
XCS_API xcsRC zfp_ss_lock_service(ZFSA* anchor);
XCS_API xcsRC zfp_ss_unlock_service(ZFSA* anchor);
XCS_API xcsRC zfp_ss_getfirst_component(ZFSA* anchor, ZFEP** vector);
XCS_API xcsRC zfp_ss_getnext_component(ZFSA* anchor, ZFEP** vector);

// A first-failure record of component 28 with the major code
// zrcF_UNEXPECTED.
XCS_API xcsRC zfc_unexpected(u16 function, u32 probe, u32 number, const char* text);

// Whether the session anchor's service list names the service (the
// configuration asks for it, started or not).
XCS_API bool zfpServiceConfigured(const char* service);
