/* The agent end of the two-process exchange test as a plain-C program: it
 * loads libkyxService.so with dlopen, starts the service for its session
 * with the agent start-up export (token "abi", the session of
 * KYX_SESSION_ID), and from then on uses only
 * the tables of the query interface. It plays the same part as the C++
 * agent: answers every "echo" request with the request's values (every
 * kDeferEvery-th one deferred and answered from a local job), sends
 * `count` "ping" requests and checks their replies, reports the tally as a
 * one-way "report" request, and leaves when "quit" arrives.
 *
 *   abi_c_agent <libkyxService.so> <count>
 *
 * Exit status: 0 after "quit", 2 when the channel never connected or
 * closed first, 3 on a failed table call, 10 when the library or the
 * service's start-up is missing or refused.
 */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kyxService.h"
#include "kyxServiceAgent.h"

/* Picks the requests whose first parameter is a multiple of 5: 0, 5 and 10 are deferred, 11 is
   answered at once. */
#define DEFER_EVERY 5u
/* Once this many requests are waiting, further ones are answered at once, so the array cannot
   overflow. */
#define MAX_DEFERRED 64

/* State shared by main and the callbacks, zero at start because it is static. The tables must be
   filled before the object is created, since its sink calls through them. */
static struct {
  KYXService_ChannelInterface_V4 ch;
  KYXService_LocalJobInterface_V1 job;
  KYXRPC_ChannelObjectInterface_V4 obj;
  KYXRPC_ChannelContextInterface_V2 ctx;
  KYXRPC_VariantInterface_V1 var;
  uint32_t dispatcherId;
  int quit;
  int failed;
  /* Counts aborted pings too, so that the wait for all pings can end; pingsRight counts just the
     replies that passed the check. */
  uint32_t pingsAnswered;
  uint32_t pingsRight;
  KYXRPC_ChannelCtx* deferred[MAX_DEFERRED];
  size_t deferredCount;
} g;

/* Notes the failure and lets the conversation go on, so the other side still gets its answers;
   main turns the flag into exit status 3 at the end. */
static void Fail(const char* what) {
  fprintf(stderr, "c agent: %s\n", what);
  g.failed = 1;
}

/* A command that cannot be read into the 64 bytes counts as no match. */
static int CommandIs(KYXRPC_ChannelCtx* context, const char* command) {
  char buffer[64];
  return g.ctx.Context_GetNamedCommand(context, buffer, sizeof buffer) &&
         strcmp(buffer, command) == 0;
}

/* Copies the parameters into the return values in order and with their names, then adds "from" and
   sets the return code to the first parameter. Parameters 7 and x="a" come back as 7, x="a",
   from="agent" with code 7; without parameters the code is 0. */
static void Answer(KYXRPC_ChannelCtx* request) {
  uint32_t count = g.ctx.Context_GetParamCount(request);
  uint32_t seq = 0;
  uint32_t i;
  KYX_RPC_VARIANT from;
  for (i = 0; i < count; ++i) {
    char name[32];
    KYX_RPC_VARIANT value;
    KYX_BOOL ok;
    g.var.Variant_Init(&value);
    if (!g.ctx.Context_GetNamedParam(request, i, name, sizeof name, &value)) Fail("read param");
    if (i == 0) seq = value.value.ui4;
    /* An empty name marks an unnamed parameter, which has to go back unnamed too. */
    ok = name[0] == '\0' ? g.ctx.Context_AppendReturnVal(request, &value)
                         : g.ctx.Context_AppendNamedReturnVal(request, name, &value);
    if (!ok) Fail("append return value");
    /* Clears the value in each round, because a string or blob read into it may hold memory. */
    g.var.Variant_Clear(&value);
  }
  g.var.Variant_Init(&from);
  g.var.Variant_SetString(&from, "agent");
  g.ctx.Context_AppendNamedReturnVal(request, "from", &from);
  g.var.Variant_Clear(&from);
  g.ctx.Context_SetReturnCode(request, seq);
}

/* One run answers the whole list. If requests 0 and 5 are both waiting, the first job answers
   both, and the job queued for 5 finds an empty list and does nothing. */
static void AnswerDeferred(uint64_t unused) {
  KYX_RPC_VARIANT on;
  size_t i;
  (void)unused;
  g.var.Variant_Init(&on);
  g.var.Variant_SetUI4(&on, 1);
  for (i = 0; i < g.deferredCount; ++i) {
    Answer(g.deferred[i]);
    /* Comes after Answer, since this operation sends the reply and the return values must be in it
       by then. */
    if (!g.ctx.Context_SetOps(g.deferred[i], KYX_CONTEXT_OP_SEND_DEFERRED, &on)) {
      Fail("send deferred");
    }
  }
  g.deferredCount = 0;
}

static void OnInvoke(void* userData, KYXRPC_ChannelCtx* request, KYXRPC_ChannelObj* object) {
  KYX_RPC_VARIANT seq;
  (void)userData;
  (void)object;
  if (CommandIs(request, "quit")) {
    g.quit = 1;
    return;
  }
  if (!CommandIs(request, "echo")) {
    Fail("unknown command");
    return;
  }
  g.var.Variant_Init(&seq);
  g.ctx.Context_GetParam(request, 0, &seq);
  if (seq.value.ui4 % DEFER_EVERY == 0 && g.deferredCount < MAX_DEFERRED) {
    KYX_RPC_VARIANT on;
    g.var.Variant_Init(&on);
    g.var.Variant_SetUI4(&on, 1);
    /* The request must be marked before this callback returns. The path below has no send step of
       its own after Answer, so returning unmarked would end the request without its values. */
    if (!g.ctx.Context_SetOps(request, KYX_CONTEXT_OP_DEFER_REPLY, &on)) Fail("defer");
    /* Stored before the job is asked for, so the job finds it. The pointer has to stay usable
       until AnswerDeferred has run. */
    g.deferred[g.deferredCount++] = request;
    if (!g.job.LocalJob_Request(g.dispatcherId, AnswerDeferred, 0)) Fail("local job");
    return;
  }
  Answer(request);
}

/* A reply is right when its first value is an unsigned integer and the return code is one more:
   value 7 needs code 8. The type is tested before the union member is read for the comparison. */
static void OnPingDone(void* userData, uint32_t contextId, KYXRPC_ChannelCtx* reply) {
  KYX_RPC_VARIANT value;
  int right;
  (void)userData;
  (void)contextId;
  g.var.Variant_Init(&value);
  right = g.ctx.Context_GetReturnVal(reply, 0, &value) && value.type == KYX_VT_UI4 &&
          g.ctx.Context_GetReturnCode(reply) == value.value.ui4 + 1;
  g.var.Variant_Clear(&value);
  ++g.pingsAnswered;
  if (right) ++g.pingsRight;
}

static void OnPingAbort(void* userData, uint32_t contextId, KYX_BOOL flag, uint32_t error) {
  (void)userData;
  (void)contextId;
  (void)flag;
  (void)error;
  /* Without this count, one aborted ping would keep main waiting for its full time limit. */
  ++g.pingsAnswered;
  Fail("ping aborted");
}

/* Returns 1 once the request has been handed over. The context is destroyed here just when the
   invoke fails; after a success this function no longer touches it. The callback record is static,
   so its address stays good when the reply comes later. */
static int SendRequest(KYXRPC_ChannelObj* object, const char* command, uint32_t value, int oneWay) {
  static const KYXRPC_RequestCallback callback = {1, OnPingDone, OnPingAbort};
  KYXRPC_ChannelCtx* context = NULL;
  KYX_RPC_VARIANT v;
  if (!g.obj.ChannelObj_CreateContext(object, &context)) return 0;
  g.ctx.Context_SetNamedCommand(context, command);
  g.var.Variant_Init(&v);
  g.var.Variant_SetUI4(&v, value);
  g.ctx.Context_AppendParam(context, &v);
  /* From here v is the flag 1 for the option and no longer the request's parameter. */
  g.var.Variant_SetUI4(&v, 1);
  if (oneWay) g.ctx.Context_SetOps(context, KYX_CONTEXT_OP_ONE_WAY, &v);
  g.var.Variant_Clear(&v);
  if (!g.obj.ChannelObj_Invoke(object, context, oneWay ? NULL : &callback, NULL)) {
    g.obj.ChannelObj_DestroyContext(context);
    return 0;
  }
  return 1;
}

/* The monotonic clock keeps time limits right when the wall clock is changed. 2 s and 500000000 ns
   give 2.5. */
static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Conditions for PumpUntil. */
enum { kChannelConnected, kObjectConnected, kPingsDone, kQuit };

static int Holds(int condition, KYXRPC_ChannelObj* object, uint32_t count) {
  switch (condition) {
    case kChannelConnected:
      return g.ch.Channel_GetChannelState() == KYX_STATE_CONNECTED;
    case kObjectConnected:
      return g.obj.ChannelObj_GetObjectState(object) == KYX_OBJECT_STATE_CONNECTED;
    case kPingsDone:
      /* A quit also ends this wait, since no more replies need come after it. A count of 0 holds
         at once. */
      return g.pingsAnswered == count || g.quit;
    default:
      return g.quit;
  }
}

/* Tests the condition before polling, so one that already holds succeeds without a poll. The limit
   is tested between polls, so the wait can overrun it by about one poll. Callbacks can change the
   tested state during the poll. */
static int PumpUntil(int condition, KYXRPC_ChannelObj* object, uint32_t count, double seconds) {
  double until = Now() + seconds;
  while (!Holds(condition, object, count)) {
    if (Now() > until) return 0;
    g.ch.Channel_TimedPoll(20);
  }
  return 1;
}

int main(int argc, char** argv) {
  static const KYXRPC_ObjectNotifySink sink = {1, OnInvoke, NULL};
  void* library;
  KYX_BOOL (*serverInit)(uint32_t, const char*, KYXService_QueryInterfaceInfo*, uint64_t*);
  KYX_BOOL (*serverExit)(uint32_t);
  const char* sessionText = getenv("KYX_SESSION_ID");
  /* Without the environment variable the session is 1; text that is no number gives 0. */
  uint32_t session = sessionText != NULL ? (uint32_t)strtoul(sessionText, NULL, 10) : 1;
  KYXService_QueryInterfaceInfo qi;
  uint64_t channelHandle = 0;
  KYXService_Channel* channel;
  KYXRPC_ChannelObj* object = NULL;
  uint32_t count, seq;
  int ok, exitCode = 0;

  if (argc < 3) return 64;
  count = (uint32_t)strtoul(argv[2], NULL, 10);
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "c agent: %s\n", dlerror());
    return 10;
  }
  *(void**)(&serverInit) = dlsym(library, "KYXService_ServerInit2");
  *(void**)(&serverExit) = dlsym(library, "KYXService_ServerExit2");
  if (serverInit == NULL || serverExit == NULL) return 10;
  if (!serverInit(session, "abi", &qi, &channelHandle)) {
    fprintf(stderr, "c agent: start-up refused\n");
    serverExit(session);
    return 10;
  }
  channel = (KYXService_Channel*)(uintptr_t)channelHandle;
  {
    const GUID ids[] = {IID_KYXService_ChannelInterface_V4, IID_KYXService_LocalJobInterface_V1,
                        IID_KYXRPC_ChannelObjectInterface_V4, IID_KYXRPC_ChannelContextInterface_V2,
                        IID_KYXRPC_VariantInterface_V1};
    void* tables[5];
    size_t i;
    tables[0] = &g.ch;
    tables[1] = &g.job;
    tables[2] = &g.obj;
    tables[3] = &g.ctx;
    tables[4] = &g.var;
    for (i = 0; i < 5; ++i) {
      if (!qi.QueryInterface(&ids[i], tables[i])) exitCode = 3;
    }
  }
  /* The start-up made this thread the channel's dispatcher. */
  g.dispatcherId = exitCode == 0 ? g.ch.Channel_GetChannelLocalJobDispatcher(channel) : 0;
  /* The id is 0 when a table was refused as well as when there is no dispatcher, so no unfilled
     table is called below. */
  if (g.dispatcherId == 0) {
    exitCode = 3;
  } else if (!g.ch.Channel_Connect() || !PumpUntil(kChannelConnected, NULL, 0, 60)) {
    fprintf(stderr, "c agent: not connected\n");
    exitCode = 2;
  } else if (!g.obj.Channel_CreateChannelObject("abi.echo", &sink, NULL, 0, &object)) {
    exitCode = 3;
  } else {
    ok = PumpUntil(kObjectConnected, object, 0, 60);
    /* The pings go out without waiting for replies; those are collected by the next wait. A failed
       send ends the loop and skips the steps after it. */
    for (seq = 0; ok && seq < count; ++seq) ok = SendRequest(object, "ping", seq, 0);
    ok = ok && PumpUntil(kPingsDone, object, count, 120);
    /* Sent after the wait for the pings, so the tally is final. */
    ok = ok && SendRequest(object, "report", g.pingsRight, 1);
    ok = ok && PumpUntil(kQuit, object, 0, 120);
    if (!ok) exitCode = 2;
    /* Overrides status 2: a failed table call says more than the time-out it may have caused. */
    if (g.failed) exitCode = 3;
    /* Runs after a failure too, but does not replace a status that is already set. */
    if (!g.obj.Channel_DestroyChannelObject(object) && exitCode == 0) exitCode = 3;
  }
  /* The service must be stopped before dlclose, which may unmap its code. */
  if (!serverExit(session) && exitCode == 0) exitCode = 3;
  dlclose(library);
  return exitCode;
}
