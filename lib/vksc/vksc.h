/* vksc.h: the command language's programmable command messages, for C and C++.
 *
 * uscParse, exported by libqmlink_r, turns one command-language text
 * (DEFINE QLOCAL(A) MAXDEPTH(10), DISPLAY QUEUE(*) ...) into the command
 * message that the command processors read, or into a parse reason with
 * an error record.  This header holds the message's structures with their
 * layouts, the structure types, command codes, parameter ids and values
 * that the parser writes, the codes of the error record, and the entry.
 *
 * Layouts.  Every field is a 32-bit integer in the machine's byte order.
 * A message is a PcfHeader followed by ParameterCount parameters, each
 * beginning with its Type and its StrucLength (a multiple of 4).  Strings
 * are neither blank-padded nor NUL-terminated; the bytes after a string or
 * a string list up to StrucLength carry no meaning (the parser writes
 * zeros).  Only the fixed part of each parameter is a structure here: the
 * string, the values or the items follow it.
 */
#ifndef VKSC_H
#define VKSC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VKSC_STATIC_ASSERT(condition, text) static_assert(condition, text)
extern "C" {
#else
#define VKSC_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

#define VKSC_ENTRY __attribute__((visibility("default")))

/* ---------------------------------------------------------------------- */
/* Structures                                                              */
/* ---------------------------------------------------------------------- */
#define VKCFT_COMMAND 1
#define VKCFT_RESPONSE 2
#define VKCFT_INTEGER 3
#define VKCFT_STRING 4
#define VKCFT_INTEGER_LIST 5
#define VKCFT_STRING_LIST 6

#define VKCFH_LENGTH 36
#define VKCFH_VERSION_1 1
#define VKCFC_LAST 1     /* Control: the last message of a command or reply */
#define VKCFC_NOT_LAST 0

/*  0 Type  4 StrucLength  8 Version  12 Command  16 MsgSeqNumber  20 Control
 * 24 CompCode  28 Reason  32 ParameterCount */
#ifndef VK_PCF_HEADER_DEFINED /* vkapi.h declares the same header */
#define VK_PCF_HEADER_DEFINED
typedef struct PcfHeader {
  int32_t Type;
  int32_t StrucLength;
  int32_t Version;
  int32_t Command;
  int32_t MsgSeqNumber;
  int32_t Control;
  int32_t CompCode;
  int32_t Reason;
  int32_t ParameterCount;
} PcfHeader;
VKSC_STATIC_ASSERT(sizeof(PcfHeader) == 36, "PcfHeader is 36 bytes");
VKSC_STATIC_ASSERT(offsetof(PcfHeader, Command) == 12, "PcfHeader.Command");
VKSC_STATIC_ASSERT(offsetof(PcfHeader, ParameterCount) == 32, "PcfHeader.ParameterCount");
#endif

/* Type 3, StrucLength 16:  0 Type  4 StrucLength  8 Parameter  12 Value */
typedef struct PcfIntegerParm {
  int32_t Type;
  int32_t StrucLength;
  int32_t Parameter;
  int32_t Value;
} PcfIntegerParm;
VKSC_STATIC_ASSERT(sizeof(PcfIntegerParm) == 16, "PcfIntegerParm is 16 bytes");

/* Type 4, StrucLength 20 + StringLength rounded up to a multiple of 4:
 *  0 Type  4 StrucLength  8 Parameter  12 CodedCharSetId  16 StringLength
 * 20 the StringLength bytes of the string, then 0 to 3 fill bytes */
typedef struct PcfStringParm {
  int32_t Type;
  int32_t StrucLength;
  int32_t Parameter;
  int32_t CodedCharSetId;
  int32_t StringLength;
} PcfStringParm;
VKSC_STATIC_ASSERT(sizeof(PcfStringParm) == 20, "PcfStringParm is 20 bytes");
VKSC_STATIC_ASSERT(offsetof(PcfStringParm, StringLength) == 16, "PcfStringParm.StringLength");

/* Type 5, StrucLength 16 + 4 * Count:
 *  0 Type  4 StrucLength  8 Parameter  12 Count  16 Count values */
typedef struct PcfIntegerListParm {
  int32_t Type;
  int32_t StrucLength;
  int32_t Parameter;
  int32_t Count;
} PcfIntegerListParm;
VKSC_STATIC_ASSERT(sizeof(PcfIntegerListParm) == 16, "PcfIntegerListParm is 16 bytes");

/* Type 6, StrucLength 28 + Count * StringLength rounded up to a multiple
 * of 4 (4 bytes more than the items need: an empty list is 28 bytes):
 *  0 Type  4 StrucLength  8 Parameter  12 CodedCharSetId  16 Count
 * 20 StringLength (the longest item)  24 Count items of StringLength bytes,
 * each padded on the right with blanks, then fill */
typedef struct PcfStringListParm {
  int32_t Type;
  int32_t StrucLength;
  int32_t Parameter;
  int32_t CodedCharSetId;
  int32_t Count;
  int32_t StringLength;
} PcfStringListParm;
VKSC_STATIC_ASSERT(sizeof(PcfStringListParm) == 24, "PcfStringListParm is 24 bytes");
VKSC_STATIC_ASSERT(offsetof(PcfStringListParm, StringLength) == 20,
                   "PcfStringListParm.StringLength");

/* ---------------------------------------------------------------------- */
/* Command codes (PcfHeader.Command)                                       */
/* ---------------------------------------------------------------------- */
#define VKCMD_NONE 0 /* END: no processor serves it */
#define VKCMD_CHANGE_Q_MGR 1
#define VKCMD_INQUIRE_Q_MGR 2
#define VKCMD_CHANGE_PROCESS 3
#define VKCMD_COPY_PROCESS 4
#define VKCMD_CREATE_PROCESS 5
#define VKCMD_DELETE_PROCESS 6
#define VKCMD_INQUIRE_PROCESS 7
#define VKCMD_CHANGE_Q 8
#define VKCMD_CLEAR_Q 9
#define VKCMD_COPY_Q 10
#define VKCMD_CREATE_Q 11
#define VKCMD_DELETE_Q 12
#define VKCMD_INQUIRE_Q 13
#define VKCMD_RESET_Q_STATS 17
#define VKCMD_INQUIRE_Q_NAMES 18
#define VKCMD_INQUIRE_PROCESS_NAMES 19
#define VKCMD_INQUIRE_CHANNEL_NAMES 20
#define VKCMD_CHANGE_CHANNEL 21
#define VKCMD_COPY_CHANNEL 22
#define VKCMD_CREATE_CHANNEL 23
#define VKCMD_DELETE_CHANNEL 24
#define VKCMD_INQUIRE_CHANNEL 25
#define VKCMD_PING_CHANNEL 26
#define VKCMD_RESET_CHANNEL 27
#define VKCMD_START_CHANNEL 28
#define VKCMD_STOP_CHANNEL 29
#define VKCMD_START_CHANNEL_INIT 30
#define VKCMD_START_CHANNEL_LISTENER 31
#define VKCMD_CHANGE_NAMELIST 32
#define VKCMD_COPY_NAMELIST 33
#define VKCMD_CREATE_NAMELIST 34
#define VKCMD_DELETE_NAMELIST 35
#define VKCMD_INQUIRE_NAMELIST 36
#define VKCMD_RESOLVE_CHANNEL 39
#define VKCMD_PING_Q_MGR 40
#define VKCMD_INQUIRE_CHANNEL_STATUS 42
#define VKCMD_INQUIRE_COMMAND_SUPPORT 47
#define VKCMD_INQUIRE_NAMELIST_NAMES 51 /* not in the command support table */
#define VKCMD_INQUIRE_CLUSTER_Q_MGR 70
#define VKCMD_RESUME_Q_MGR_CLUSTER 71
#define VKCMD_SUSPEND_Q_MGR_CLUSTER 72
#define VKCMD_REFRESH_CLUSTER 73
#define VKCMD_RESET_CLUSTER 74
#define VKCMD_REFRESH_SECURITY 78

/* ---------------------------------------------------------------------- */
/* Parameter ids, named by the keyword the command language shows them     */
/* under (with the object where one keyword names several)                 */
/* ---------------------------------------------------------------------- */
/* Integers of objects. */
#define VKP_APPLTYPE 1
#define VKP_CCSID 2
#define VKP_CURDEPTH 3
#define VKP_DEFSOPT 4
#define VKP_DEFPSIST 5
#define VKP_DEFPRTY 6
#define VKP_DEFTYPE 7
#define VKP_HARDENBO 8
#define VKP_GET 9
#define VKP_PUT 10
#define VKP_MAXHANDS 11
#define VKP_USAGE 12
#define VKP_MAXMSGL 13
#define VKP_MAXPRTY 14
#define VKP_MAXDEPTH 15
#define VKP_MSGDLVSQ 16
#define VKP_IPPROCS 17
#define VKP_OPPROCS 18
#define VKP_NAMCOUNT 19
#define VKP_QTYPE 20 /* the queue type, VKQT_* */
#define VKP_RETINTVL 21
#define VKP_BOTHRESH 22
#define VKP_SHARE 23
#define VKP_TRIGGER 24
#define VKP_TRIGINT 25
#define VKP_TRIGMPRI 26
#define VKP_TRIGTYPE 28
#define VKP_TRIGDPTH 29
#define VKP_SYNCPT 30
#define VKP_CMDLEVEL 31
#define VKP_PLATFORM 32
#define VKP_MAXUMSGS 33
#define VKP_DISTL 34
#define VKP_TIME_SINCE_RESET 35 /* queue statistics, seconds */
#define VKP_HIGH_Q_DEPTH 36
#define VKP_MSG_ENQ_COUNT 37
#define VKP_MSG_DEQ_COUNT 38
#define VKP_QDEPTHHI 40
#define VKP_QDEPTHLO 41
#define VKP_QDPMAXEV 42
#define VKP_QDPHIEV 43
#define VKP_QDPLOEV 44
#define VKP_SCOPE 45
#define VKP_QSVCIEV 46
#define VKP_AUTHOREV 47
#define VKP_INHIBTEV 48
#define VKP_LOCALEV 49
#define VKP_REMOTEEV 50
#define VKP_STRSTPEV 52
#define VKP_PERFMEV 53
#define VKP_QSVCINT 54
#define VKP_CHAD 55
#define VKP_CHADEV 56
#define VKP_CLWLLEN 58
#define VKP_CLUSQT 59
#define VKP_DEFBIND 61

/* Integers and integer lists of commands. */
#define VKP_QMGR_ATTRS 1001     /* selector lists of the inquiries */
#define VKP_Q_ATTRS 1002
#define VKP_PROCESS_ATTRS 1003
#define VKP_NAMELIST_ATTRS 1004
#define VKP_FORCE 1005          /* 0 or 1 */
#define VKP_REPLACE 1006        /* 0 or 1 */
#define VKP_PURGE 1007          /* 0 or 1 */
#define VKP_MODE 1008           /* 1 quiesce, 0 force */
#define VKP_ALL 1009            /* the selector that asks for every attribute */
#define VKP_CHANNEL_ATTRS 1015
#define VKP_COMMAND_INFORMATION 1023 /* sections of the command support table */
#define VKP_CLUSINFO 1083
#define VKP_DEFTYPE_CLUSQMGR 1084
#define VKP_QMTYPE 1085
#define VKP_ACTION_RESET 1086   /* 1 force remove */
#define VKP_SUSPEND 1087
#define VKP_CLUSQMGR_ATTRS 1093
#define VKP_TRPTYPE 1501
#define VKP_BATCHSZ 1502
#define VKP_DISCINT 1503
#define VKP_SHORTTMR 1504
#define VKP_SHORTRTY 1505
#define VKP_LONGTMR 1506
#define VKP_LONGRTY 1507
#define VKP_PUTAUT 1508
#define VKP_SEQWRAP 1509
#define VKP_MAXMSGL_CHANNEL 1510
#define VKP_CHLTYPE 1511        /* VKCHT_* */
#define VKP_DATALEN 1512
#define VKP_SEQNUM 1514
#define VKP_CONVERT 1515
#define VKP_ACTION_RESOLVE 1516 /* 1 commit, 2 back out */
#define VKP_MCATYPE 1517
#define VKP_CHSTATUS_TYPE 1523  /* 1011 current, 1012 saved */
#define VKP_CHSTATUS_ATTRS 1524
#define VKP_CHLTABLE 1526       /* 1 queue manager's table, 2 client table */
#define VKP_STATUS 1527
#define VKP_INDOUBT 1528
#define VKP_LSTSEQNO 1529
#define VKP_CURMSGS 1531
#define VKP_CURSEQNO 1532
#define VKP_MSGS 1534
#define VKP_BYTSSENT 1535
#define VKP_BYTSRCVD 1536
#define VKP_BATCHES 1537
#define VKP_BUFSSENT 1538
#define VKP_BUFSRCVD 1539
#define VKP_LONGRTS 1540
#define VKP_SHORTRTS 1541
#define VKP_MCASTAT 1542
#define VKP_STOPREQ 1543
#define VKP_MRRTY 1544
#define VKP_MRTMR 1545
#define VKP_NPMSPEED 1562
#define VKP_HBINT 1563
#define VKP_BATCHINT 1564
#define VKP_NETPRTY 1565

/* Strings and string lists. */
#define VKP_APPLICID 2001
#define VKP_TARGQ 2002
#define VKP_COMMANDQ 2003
#define VKP_CRDATE 2004
#define VKP_CRTIME 2005
#define VKP_DEADQ 2006
#define VKP_ENVRDATA 2007
#define VKP_INITQ 2008
#define VKP_DESCR_NAMELIST 2009
#define VKP_NAMELIST 2010
#define VKP_DESCR_PROCESS 2011
#define VKP_PROCESS 2012
#define VKP_DESCR_Q 2013
#define VKP_DESCR_QMGR 2014
#define VKP_QMNAME 2015
#define VKP_QUEUE 2016
#define VKP_RQMNAME 2017
#define VKP_RNAME 2018
#define VKP_BOQNAME 2019
#define VKP_NAMES 2020          /* string list */
#define VKP_USERDATA 2021
#define VKP_TRIGDATA 2023
#define VKP_XMITQ 2024
#define VKP_DEFXMITQ 2025
#define VKP_CHADEXIT 2026
#define VKP_ALTDATE 2027
#define VKP_ALTTIME 2028
#define VKP_CLUSTER 2029
#define VKP_CLUSNL 2030
#define VKP_CLUSQMGR 2031
#define VKP_QMID 2032
#define VKP_CLWLEXIT 2033
#define VKP_CLWLDATA 2034
#define VKP_REPOS 2035
#define VKP_REPOSNL 2036
#define VKP_CLUSDATE 2037
#define VKP_CLUSTIME 2038
#define VKP_FROM_Q 3001
#define VKP_TO_Q 3002
#define VKP_FROM_PROCESS 3003
#define VKP_TO_PROCESS 3004
#define VKP_FROM_NAMELIST 3005
#define VKP_TO_NAMELIST 3006
#define VKP_FROM_CHANNEL 3007
#define VKP_TO_CHANNEL 3008
#define VKP_Q_NAMES 3011        /* string lists of the name-list responses */
#define VKP_PROCESS_NAMES 3012
#define VKP_NAMELIST_NAMES 3013
#define VKP_CHANNEL 3501
#define VKP_DESCR_CHANNEL 3502
#define VKP_MODENAME 3503
#define VKP_TPNAME 3504
#define VKP_XMITQ_CHANNEL 3505
#define VKP_CONNAME 3506
#define VKP_MCANAME 3507
#define VKP_SCYEXIT 3508
#define VKP_MSGEXIT 3509        /* string lists: the exits and their data */
#define VKP_SENDEXIT 3510
#define VKP_RCVEXIT 3511
#define VKP_CHANNEL_NAMES 3512  /* string list of the channel-name response */
#define VKP_SCYDATA 3513
#define VKP_MSGDATA 3514
#define VKP_SENDDATA 3515
#define VKP_RCVDATA 3516
#define VKP_USERID 3517
#define VKP_PASSWORD 3518
#define VKP_LSTMSGTI 3524
#define VKP_LSTMSGDA 3525
#define VKP_MCAUSER 3527
#define VKP_CHSTATI 3528
#define VKP_CHSTADA 3529
#define VKP_JOBNAME 3530
#define VKP_LSTLUWID 3531
#define VKP_CURLUWID 3532
#define VKP_MREXIT 3534
#define VKP_MRDATA 3535

/* Queue types (VKP_QTYPE). */
#define VKQT_LOCAL 1
#define VKQT_MODEL 2
#define VKQT_ALIAS 3
#define VKQT_REMOTE 6
#define VKQT_CLUSTER 7
#define VKQT_ALL 1001

/* ---------------------------------------------------------------------- */
/* The two numberings of channel types.  Never convert one into the other  */
/* by arithmetic: the cluster types are in a different order in each.      */
/* ---------------------------------------------------------------------- */
/* The values of VKP_CHLTYPE in command messages and channel definitions. */
typedef enum VkChannelType {
  VKCHT_SENDER = 1,
  VKCHT_SERVER = 2,
  VKCHT_RECEIVER = 3,
  VKCHT_REQUESTER = 4,
  VKCHT_ALL = 5, /* only as the filter of an inquiry */
  VKCHT_CLNTCONN = 6,
  VKCHT_SVRCONN = 7,
  VKCHT_CLUSRCVR = 8,
  VKCHT_CLUSSDR = 9
} VkChannelType;

/* The channel-type code of the error record (USC_ERR_TYPE_CHANNEL): the
 * order in which the command language lists the types. */
typedef enum UscErrChannelType {
  USC_ERRCHL_NONE = 0,
  USC_ERRCHL_SDR = 1,
  USC_ERRCHL_SVR = 2,
  USC_ERRCHL_RCVR = 3,
  USC_ERRCHL_RQSTR = 4,
  USC_ERRCHL_CLNTCONN = 5,
  USC_ERRCHL_SVRCONN = 6,
  USC_ERRCHL_CLUSSDR = 7,
  USC_ERRCHL_CLUSRCVR = 8
} UscErrChannelType;

/* ---------------------------------------------------------------------- */
/* Parsing                                                                 */
/* ---------------------------------------------------------------------- */
/* The caller's message buffer: at least this many bytes.  Every message
 * the parser builds fits; nothing is written beyond them. */
#define USC_PARSE_BUFFER_LENGTH 16384
/* The longest command text; a longer one is refused (KTL8410). */
#define USC_MAX_COMMAND_LENGTH 16383

/* The error record: four 32-bit values filled when a parse fails. */
#define USC_ERR_LENGTH 0       /* characters consumed, up to and including the failing token */
#define USC_ERR_CMD_NAME 1     /* the verb read, UscErrCommand */
#define USC_ERR_TYPE_NAME 2    /* the object read, UscErrObject */
#define USC_ERR_TYPE_CHANNEL 3 /* the channel type read, UscErrChannelType */
#define USC_ERR_VALUES 4

typedef enum UscErrCommand {
  USC_ERRCMD_NONE = 0,
  USC_ERRCMD_DELETE = 1,
  USC_ERRCMD_DEFINE = 2,
  USC_ERRCMD_ALTER = 3,
  USC_ERRCMD_CLEAR = 4,
  USC_ERRCMD_PING = 5,
  USC_ERRCMD_START = 6,
  USC_ERRCMD_RESET = 7,
  USC_ERRCMD_STOP = 8,
  USC_ERRCMD_DISPLAY = 9,
  USC_ERRCMD_RESOLVE = 10,
  USC_ERRCMD_RESUME = 11,
  USC_ERRCMD_SUSPEND = 12,
  USC_ERRCMD_REFRESH = 13,
  USC_ERRCMD_END = 14
} UscErrCommand;

typedef enum UscErrObject {
  USC_ERROBJ_NONE = 0,
  USC_ERROBJ_QMGR = 1,
  USC_ERROBJ_PROCESS = 2,
  USC_ERROBJ_QALIAS = 3,
  USC_ERROBJ_QMODEL = 4,
  USC_ERROBJ_QREMOTE = 5,
  USC_ERROBJ_QLOCAL = 6,
  USC_ERROBJ_QUEUE = 7,
  USC_ERROBJ_CHANNEL = 8,
  USC_ERROBJ_QCLUSTER_CHINIT = 9,   /* QCLUSTER after DISPLAY, CHINIT after START */
  USC_ERROBJ_LISTENER = 10,
  USC_ERROBJ_CHSTATUS = 11,
  USC_ERROBJ_CLUSQMGR_CLUSTER = 12, /* CLUSQMGR after DISPLAY, else CLUSTER */
  USC_ERROBJ_CLUSNL = 13,
  USC_ERROBJ_NAMELIST = 14,
  USC_ERROBJ_SECURITY = 15
} UscErrObject;

/* Parses one command text (NUL-terminated, without trailing blanks) into
 * the command message in buffer (USC_PARSE_BUFFER_LENGTH bytes).  Returns
 * 0 with the message's length in *length; otherwise a parse reason, a
 * message number of the catalogue (0x8405 syntax error, 0x8410 too many
 * parameters or a text too long, 0x8411 a parameter twice, 0x8412 a number
 * out of range, 0x8413 a bad string length, 0x8421 a sending channel
 * without transmission queue, 0x8428 the queue type twice, 0x8554 too many
 * list items, 0x8555 a list item too long, 0x20008103 no storage,
 * 0x20008101 an unexpected error), with error[0..3] filled and *length
 * untouched; the buffer then holds nothing to use.  Any number of threads
 * may parse at once. */
VKSC_ENTRY uint32_t uscParse(const char* text, void* buffer, int32_t* length, int32_t* error);


/* ---------------------------------------------------------------------- */
/* Running commands: the processor context, the script request, the       */
/* processors, the dispatcher, the runner and the reply formatter          */
/* ---------------------------------------------------------------------- */
struct VKMD;   /* vkapi.h */
struct VKPMO;  /* vkapi.h */
struct RERR;   /* the channel layer's error block (792 bytes) */

/* Mode bits of PcmContext.Flags. */
#define PCMF_SCRIPT 1        /* text lines go to the script's report stream */
#define PCMF_TEXT_REPLIES 2  /* responses go to the formatter, not to a queue */
#define PCMF_EXTENDED 4
#define PCMF_ALT_MESSAGES 16 /* the alternative form of messages */

/* Flags of UscScriptRequest.Flags. */
#define USCF_NO_ECHO 1
#define USCF_VERIFY 2   /* parse only: nothing is run */
#define USCF_MAINFRAME 4

/* A subpool handle as the common services pass it (16 bytes). */
typedef struct PcmSubpoolHandle {
  uint32_t Words[4];
} PcmSubpoolHandle;
VKSC_STATIC_ASSERT(sizeof(PcmSubpoolHandle) == 16, "PcmSubpoolHandle is 16 bytes");

/* The request record of a script run, filled by its owner.  Memory only:
 * native pointers, no layout is asserted. */
typedef struct UscScriptRequest {
  char StrucId[4]; /* "uENV" */
  int32_t Version; /* 1 */
  uint32_t Flags;  /* USCF_* */
  void* ReportStream; /* a FILE*: echo, replies and messages; null for none */
  void* InputStream;  /* a FILE*: the script */
  char QMgrName[49];
  int32_t CommandsRead;
  int32_t ReplyWait;      /* non-zero: indirect mode */
  int32_t CommandQHobj;   /* -1 while not open */
  int32_t ReplyQueueHobj; /* -1 while not open */
  int32_t ReturnCode;     /* 0, 10 or 20; raised, never lowered */
  int32_t ContinueFlag;   /* cleared when the queue manager is lost */
} UscScriptRequest;

/* The context of one command, owned by its caller and used by one thread
 * at a time.  Memory only: native pointers; the connection and object
 * handles are the interface's 32-bit tokens. */
typedef struct PcmContext {
  int32_t Hconn;
  PcmSubpoolHandle Hsubpool;    /* for operator messages */
  int32_t ReplyQHobj;           /* where responses are put */
  struct VKMD* pReplyMsgDesc;   /* descriptor of every response put */
  struct VKPMO* pPutMsgOpts;    /* put options of every response put */
  int32_t Command;              /* set by the dispatcher from the header */
  int32_t ReplySeqNumber;       /* MsgSeqNumber of the next response */
  struct VKMD* pRequestMsgDesc; /* the request's descriptor */
  uint32_t Flags;               /* PCMF_* */
  void* pReplyBuffer;           /* BufferLength bytes, a PcfHeader first */
  char* pTextBuffer;            /* BufferLength bytes of text */
  int32_t TextOffset;
  int32_t BufferLength;
  UscScriptRequest* pScriptRequest; /* null outside the script runner */
  void* pCommandBuffer;             /* the command message being run */
  struct RERR* pErrorInsert;        /* inserts of the next error text, or null */
  char QMgrName[49];
  char QMgrIdentifier[48];
  int32_t RepliesSuppressed; /* 1 after a response was dead-lettered */
  int32_t LastReason;
  int32_t CacheHandle;
} PcmContext;

/* A command processor: context, length of the whole message, the message,
 * out completion code and reason.  Non-zero when it sent the command's
 * final responses itself; 2/3008 when its error responses are sent. */
typedef int32_t PcmProcessor(PcmContext* ctx, int32_t length, PcfHeader* msg, int32_t* compCode,
                             int32_t* reason);

/* The processors of the dispatch table, by command code. */
VKSC_ENTRY PcmProcessor pcmChangeQueueManager; /* 1 */
VKSC_ENTRY PcmProcessor pcmInquireQueueManager; /* 2 */
VKSC_ENTRY PcmProcessor pcmChangeProcess; /* 3 */
VKSC_ENTRY PcmProcessor pcmCopyProcess; /* 4 */
VKSC_ENTRY PcmProcessor pcmCreateProcess; /* 5 */
VKSC_ENTRY PcmProcessor pcmDeleteProcess; /* 6 */
VKSC_ENTRY PcmProcessor pcmInquireProcess; /* 7 */
VKSC_ENTRY PcmProcessor pcmChangeQ; /* 8 */
VKSC_ENTRY PcmProcessor pcmClearQ; /* 9 */
VKSC_ENTRY PcmProcessor pcmCopyQ; /* 10 */
VKSC_ENTRY PcmProcessor pcmCreateQ; /* 11 */
VKSC_ENTRY PcmProcessor pcmDeleteQ; /* 12 */
VKSC_ENTRY PcmProcessor pcmInquireQ; /* 13 */
VKSC_ENTRY PcmProcessor pcmResetQStats; /* 17 */
VKSC_ENTRY PcmProcessor pcmInquireQNames; /* 18 */
VKSC_ENTRY PcmProcessor pcmInquireProcessNames; /* 19 */
VKSC_ENTRY PcmProcessor pcmInquireChannelNames; /* 20 */
VKSC_ENTRY PcmProcessor pcmChangeChannel; /* 21 */
VKSC_ENTRY PcmProcessor pcmCopyChannel; /* 22 */
VKSC_ENTRY PcmProcessor pcmCreateChannel; /* 23 */
VKSC_ENTRY PcmProcessor pcmDeleteChannel; /* 24 */
VKSC_ENTRY PcmProcessor pcmInquireChannel; /* 25 */
VKSC_ENTRY PcmProcessor pcmPingChannel; /* 26 */
VKSC_ENTRY PcmProcessor pcmResetChannel; /* 27 */
VKSC_ENTRY PcmProcessor pcmStartChannel; /* 28 */
VKSC_ENTRY PcmProcessor pcmStopChannel; /* 29 */
VKSC_ENTRY PcmProcessor pcmStartChannelInit; /* 30 */
VKSC_ENTRY PcmProcessor pcmStartListener; /* 31 */
VKSC_ENTRY PcmProcessor pcmChangeNamelist; /* 32 */
VKSC_ENTRY PcmProcessor pcmCopyNamelist; /* 33 */
VKSC_ENTRY PcmProcessor pcmCreateNamelist; /* 34 */
VKSC_ENTRY PcmProcessor pcmDeleteNamelist; /* 35 */
VKSC_ENTRY PcmProcessor pcmInquireNamelist; /* 36 */
VKSC_ENTRY PcmProcessor pcmEscape; /* 38 */
VKSC_ENTRY PcmProcessor pcmResolveChannel; /* 39 */
VKSC_ENTRY PcmProcessor pcmPingQueueManager; /* 40 */
VKSC_ENTRY PcmProcessor pcmInquireChannelStatus; /* 42 */
VKSC_ENTRY PcmProcessor pcmInquireCommandSupport; /* 47 */
VKSC_ENTRY PcmProcessor pcmInquireNamelistNames; /* 51 */
VKSC_ENTRY PcmProcessor pcmInquireClusterQueueManager; /* 70 */
VKSC_ENTRY PcmProcessor pcmResumeQmgrCluster; /* 71 */
VKSC_ENTRY PcmProcessor pcmSuspendQmgrCluster; /* 72 */
VKSC_ENTRY PcmProcessor pcmRefreshCluster; /* 73 */
VKSC_ENTRY PcmProcessor pcmResetCluster; /* 74 */
VKSC_ENTRY PcmProcessor pcmRefreshSecurity; /* 78 */

/* The repository command for a removed cluster queue: one string
 * parameter 2016 (the 48-character name) at the reply buffer's first
 * parameter position, ParameterCount 1. */
VKSC_ENTRY void pcmBuildDeleteReposQueue(PcmContext* ctx, const char* name);
/* The repository command for a deleted namelist: string 2010 (the name)
 * and an empty string list 5500, ParameterCount 2. */
VKSC_ENTRY void pcmBuildDeleteReposNL(PcmContext* ctx, const char* name);

/* The processor frame. */
VKSC_ENTRY void pcmUnpackMsgParms(PcmContext* ctx, int32_t ParmCount, int32_t* pRemainingLength,
                                  void** ppParm, int32_t AllowedCount, const int32_t* AllowedIds,
                                  const int32_t* IdReasons, const int32_t* MaxLengths,
                                  int32_t* pForce, int32_t* pReplace, int32_t* pFoundCount,
                                  int32_t* FoundIds, int32_t* pIntCount, int32_t* IntValues,
                                  int32_t* pStringAreaLength, void* StringArea,
                                  int32_t* pCompCode, int32_t* pReason);
VKSC_ENTRY void pcmUnpackIntList(PcmContext* ctx, int32_t* pRemainingLength, void** ppParm,
                                 int32_t AllValue, int32_t ExpectedId, int32_t AllowedCount,
                                 const int32_t* AllowedValues, int32_t* pOutCount,
                                 const int32_t** pOutValues, int32_t* pCompCode,
                                 int32_t* pReason);
VKSC_ENTRY int32_t pcmCheckValidNameVKM(const char* name, int32_t length, int32_t AllowBlank,
                                        int32_t AllowGeneric, int32_t* pGenericLength);
VKSC_ENTRY int32_t pcmCheckValidNameCClusSdr(const char* name, int32_t length,
                                             int32_t AllowBlank, int32_t AllowGeneric,
                                             int32_t* pGenericLength);
VKSC_ENTRY int32_t pcmCheckQualifiedName(const char* value, int32_t length, int32_t options);
/* The character classes of names: 1 letters, digits, . / _ %; 2 blank;
 * 3 "*"; 0 every other byte. */
extern VKSC_ENTRY const unsigned char valid_table[256];

/* Replies. */
VKSC_ENTRY void pcmSendReplyMsg(PcmContext* ctx, int32_t length, void* msg, int32_t* pCompCode,
                                int32_t* pReason);
VKSC_ENTRY void pcmSendNonDataReplyMsg(PcmContext* ctx, int32_t compCode, int32_t reason,
                                       int32_t parmId, int32_t parmValue, int32_t control,
                                       int32_t* pPutReason, int32_t* pSecond);
VKSC_ENTRY void pcmSendNonDataReplyMsgString(PcmContext* ctx, int32_t compCode, int32_t reason,
                                             int32_t parmId, int32_t stringLength,
                                             const char* string, int32_t control,
                                             int32_t* pPutReason, int32_t* pSecond);
VKSC_ENTRY void pcmBuildMsgParms(int32_t AttrCount, const int32_t* AttrIds,
                                 const int32_t* AttrLengths, int32_t SelCount,
                                 const int32_t* Selectors, int32_t CommandCode,
                                 const void* AttrData, int32_t* pAddedCount,
                                 int32_t* pMsgLength, void* pParms);
VKSC_ENTRY void pcmHandlePutError(int32_t Hconn, PcmContext* ctx, int32_t length, void* msg,
                                  int32_t putReason);
VKSC_ENTRY void pcmHandleReasonCodeError(PcmSubpoolHandle subpool, uint32_t message,
                                         int32_t second, int32_t first);
VKSC_ENTRY int32_t pcmMapChannelReason(uint32_t channelCode, int32_t* pParmId,
                                       int32_t* pParmValue);
VKSC_ENTRY void FormatTimeAndDate(const int64_t* time, char* timeText, char* dateText);

/* The runner and its output routines.  uscGetMessage's insert block is the
 * common services' XMSA. */
VKSC_ENTRY int32_t uscRunCommand(PcmContext* ctx, char* text);
VKSC_ENTRY int32_t uscRunIt(PcmContext* ctx, int32_t length);
VKSC_ENTRY int32_t uscParseInit(void);
VKSC_ENTRY int32_t uscParseTerm(void);
VKSC_ENTRY int32_t uscPostReply(PcmContext* ctx);
VKSC_ENTRY void uscWriteReport(void* stream, const char* text);
VKSC_ENTRY uint32_t pcmSortOutSyntaxErrorMessage(void* inserts, int32_t unused, const char* text,
                                                 int32_t position, char* buffer);

/* Indirect mode and escape responses.  uscOpenEsc opens the target's
 * command queue and the dynamic reply queue (the reason of the last open);
 * uscCloseEsc closes them, deleting the reply queue; uscSendEscape and
 * uscSendLurexCmd put one command text (the put's reason);
 * uscReportEscapeReply and uscReportLurexReply collect and report its
 * replies (0, 0x8416 the wait expired, 0x20009510 a get failed; the
 * mainframe form also 2: another batch follows); uscTidyUpReplyQ reports
 * the replies left on the reply queue (the number of commands reported in
 * full); uscSendEscapeReply sends the current text line as one escape
 * response. */
VKSC_ENTRY int32_t uscOpenEsc(PcmContext* ctx);
VKSC_ENTRY int32_t uscCloseEsc(PcmContext* ctx);
VKSC_ENTRY int32_t uscTidyUpReplyQ(PcmContext* ctx);
VKSC_ENTRY int32_t uscSendEscape(PcmContext* ctx, const char* text);
VKSC_ENTRY int32_t uscSendLurexCmd(PcmContext* ctx, const char* text);
VKSC_ENTRY int32_t uscReportEscapeReply(PcmContext* ctx, int32_t late);
VKSC_ENTRY int32_t uscReportLurexReply(PcmContext* ctx, int32_t late);
VKSC_ENTRY void uscSendEscapeReply(PcmContext* ctx, int32_t* pCompCode, int32_t* pReason);

/* The reply formatter and the wording of failed responses. */
VKSC_ENTRY void uscReply(PcmContext* ctx, int32_t* pCompCode, int32_t* pReason);
VKSC_ENTRY void uscConvertBadReturn(PcmContext* ctx, char* buffer);

/* The command server's start for the queue manager named (48 characters
 * at most, cut at the first blank; empty: the default queue manager).
 * 0 once the server has come up, else an ocmRC result (Inserts: the
 * common services' insert block, whose first number receives the insert;
 * Insert: the insert number, 0 when there is none).  pcmSPIStrCmdSvr
 * checks the caller's user and obeys KTL_DEBUG_CSV; pcmStartCommandServer
 * is for callers that are trusted already. */
VKSC_ENTRY uint32_t pcmSPIStrCmdSvr(const char* QMgrName, void* Inserts);
VKSC_ENTRY uint32_t pcmStartCommandServer(const char* QMgrName, uint32_t* Insert);
/* The processor of a command code in the dispatcher's table, or null: the
 * command server's way to the processors. */
VKSC_ENTRY PcmProcessor* pcmProcessorFor(int32_t command);
/* The command server's work on one request whose reply queue is open in
 * the context (pRequestMsgDesc its descriptor, pCommandBuffer its length
 * bytes, truncated non-zero when the get cut it): a request that is not
 * "VKADMIN ", cut short or from a blank requester gets one error
 * response (3023, 3016, 2035); otherwise the header is checked (3001 ..
 * 3007, not last), the processor of its command runs, and the closing
 * response (Control 1) follows unless the processor's last response was
 * one. */
VKSC_ENTRY void pcmServeRequest(PcmContext* ctx, int32_t length, int32_t truncated);

/* The script runner.  uscRunScript runs the script of the request (one run
 * at a time in a process) and returns 0 or the first failure's code; the
 * request's ReturnCode is 0, 10 or 20.  handler is the interrupt handler a
 * driver installs (without SA_RESTART) around the run: the command running
 * completes, then the run ends.  uscReadData reads one script line (states
 * 2 continued by "+", 3 by "-", 4 complete, 5 end of input); uscGetCommand
 * one whole command into a 16384-byte buffer (1, or 0 at the end or END).
 * The report-file routines open ("w+"; 0, 1 empty name, 2 failed), flush
 * and close a report stream (0, 1 null stream). */
VKSC_ENTRY int32_t uscRunScript(UscScriptRequest* request);
VKSC_ENTRY void handler(int signal);
VKSC_ENTRY int32_t uscReadData(UscScriptRequest* request, int32_t previous, char* line,
                               int32_t size);
VKSC_ENTRY int32_t uscGetCommand(UscScriptRequest* request, char* text);
VKSC_ENTRY int32_t uscCreateStdoutFile(void** stream, const char* name);
VKSC_ENTRY int32_t uscFlushStdoutFile(void* stream);
VKSC_ENTRY int32_t uscCloseStdoutFile(void* stream);
VKSC_ENTRY int32_t pcmFillInQMgrName(PcmContext* ctx);
/* While a driver sets it, a failed read counts as the end of the input. */
extern VKSC_ENTRY int fBroken;

#ifdef __cplusplus
}
#endif

#endif /* VKSC_H */
