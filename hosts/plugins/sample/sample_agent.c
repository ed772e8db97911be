/* The sample agent application: the agent-side peer of the sample plugin.
 *
 * It starts the service for its session with token "Sample", connects the
 * channel, creates its own "Echo" object (which pairs with the plugin's),
 * makes a few typed calls and prints their replies, asks the plugin for a
 * notification, sends a one-way request, measures the round trip and the
 * throughput of echo calls, and ends the service. Everything goes through
 * the function tables of the query interface.
 *
 *   kyx-sample-agent [--calls N] [--payload BYTES] [--timeout SECONDS]
 *                    [--exit-with-pending N] [--hold-plugin-request 1] [--lp 1]
 *
 * With --lp 1 the service starts with KYXService_ServerInitLP: its back ends
 * come through the maker's shim library.
 *
 * With --hold-plugin-request the agent, once paired, has the plugin send it
 * a request ("ask") that it defers and never answers: the plugin then has
 * a request pending for as long as the agent lives.
 *
 * With --exit-with-pending the agent skips the demo: once paired it sends N
 * echo calls and, without waiting for them or destroying its object, ends
 * the service at once (what the service must survive and clean up).
 *
 * Exit codes: 0 done; 2 the service refused to start; 3 the channel or the
 * object did not connect in time; 4 a call failed or gave a wrong answer;
 * 5 the peer went away.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kyxService.h"
#include "kyxServiceAgent.h"

static struct {
  KYXService_ChannelInterface_V3 channel;
  KYXRPC_ChannelObjectInterface_V1 object;
  KYXRPC_ChannelContextInterface_V2 context;
  KYXRPC_VariantInterface_V1 variant;
} g;

/* One outstanding call. */
typedef struct Call {
  int done;
  int aborted;
  uint32_t code;
  uint32_t count;
  _KYX_RPC_VARIANT values[4];
} Call;

typedef struct Agent {
  KYXRPC_ChannelObj* echo;
  int notifications;
  int held; /* requests of the plugin deferred and never answered */
  char lastNote[128];
} Agent;

static double NowSeconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("agent: ", stdout);
  vfprintf(stdout, format, args);
  fputc('\n', stdout);
  fflush(stdout);
  va_end(args);
}

static void Describe(const _KYX_RPC_VARIANT* v, char* out, size_t size) {
  switch (v->type) {
    case KYX_VT_STRING:
      snprintf(out, size, "\"%s\"", v->value.str != NULL ? v->value.str : "");
      break;
    case KYX_VT_I4:
      snprintf(out, size, "%d", v->value.i4);
      break;
    case KYX_VT_UI4:
      snprintf(out, size, "%u", v->value.ui4);
      break;
    case KYX_VT_I8:
      snprintf(out, size, "%lld", (long long)v->value.i8);
      break;
    case KYX_VT_R8:
      snprintf(out, size, "%g", v->value.r8);
      break;
    case KYX_VT_BLOB:
      snprintf(out, size, "<%u bytes>", v->value.blob.size);
      break;
    default:
      snprintf(out, size, "<type %u>", (unsigned)v->type);
      break;
  }
}

/* Requests and notifications from the plugin's Echo object. */
static void OnInvoke(void* userData, KYXRPC_ChannelCtx* context, KYXRPC_ChannelObj* object) {
  Agent* agent = (Agent*)userData;
  (void)object;
  char command[32];
  if (!g.context.Context_GetNamedCommand(context, command, (int32_t)sizeof(command))) {
    command[0] = '\0';
  }
  if (strcmp(command, "asked") == 0) {
    /* Held unanswered: the deferred reply is never sent. */
    _KYX_RPC_VARIANT on;
    memset(&on, 0, sizeof(on));
    g.variant.Variant_SetUI4(&on, 1);
    if (g.context.Context_SetOps(context, KYX_CONTEXT_OP_DEFER_REPLY, &on)) ++agent->held;
    return;
  }
  if (strcmp(command, "notified") != 0) return;
  agent->lastNote[0] = '\0';
  uint32_t count = g.context.Context_GetParamCount(context);
  for (uint32_t i = 0; i < count; ++i) {
    _KYX_RPC_VARIANT v;
    char text[64];
    memset(&v, 0, sizeof(v));
    if (!g.context.Context_GetParam(context, (int32_t)i, &v)) continue;
    Describe(&v, text, sizeof(text));
    g.variant.Variant_Clear(&v);
    size_t used = strlen(agent->lastNote);
    snprintf(agent->lastNote + used, sizeof(agent->lastNote) - used, "%s%s", i ? ", " : "", text);
  }
  ++agent->notifications;
}

static void OnState(void* userData, KYXRPC_ChannelObj* object) {
  (void)userData;
  (void)object;
}

static void OnDone(void* userData, uint32_t contextId, KYXRPC_ChannelCtx* reply) {
  Call* call = (Call*)userData;
  (void)contextId;
  call->code = g.context.Context_GetReturnCode(reply);
  call->count = g.context.Context_GetReturnValCount(reply);
  for (uint32_t i = 0; i < call->count && i < 4; ++i) {
    g.context.Context_GetReturnVal(reply, i, &call->values[i]);
  }
  call->done = 1;
}

static void OnAbort(void* userData, uint32_t contextId, KYX_BOOL flag, uint32_t error) {
  Call* call = (Call*)userData;
  (void)contextId;
  (void)flag;
  call->code = error;
  call->aborted = 1;
}

static void ClearCall(Call* call) {
  for (int i = 0; i < 4; ++i) g.variant.Variant_Clear(&call->values[i]);
  memset(call, 0, sizeof(*call));
}

/* Pumps this thread's queue until `flag` is set or the time is up. */
static int PumpUntil(const int* flag, double seconds) {
  double end = NowSeconds() + seconds;
  while (!*flag) {
    if (NowSeconds() > end) return 0;
    g.channel.Channel_TimedPoll(10);
  }
  return 1;
}

/* Sends `command` with `params` to the peer's Echo and waits for the reply
 * (or, with oneWay, only sends it). */
static int Invoke(Agent* agent, const char* command, const _KYX_RPC_VARIANT* params, int count,
                  int oneWay, Call* call, double timeout) {
  static const KYXRPC_RequestCallback kCallback = {1, OnDone, OnAbort};
  KYXRPC_ChannelCtx* context = NULL;
  memset(call, 0, sizeof(*call));
  if (!g.object.ChannelObj_CreateContext(agent->echo, &context)) return 0;
  g.context.Context_SetNamedCommand(context, command);
  for (int i = 0; i < count; ++i) g.context.Context_AppendParam(context, &params[i]);
  if (oneWay) {
    _KYX_RPC_VARIANT on;
    memset(&on, 0, sizeof(on));
    g.variant.Variant_SetUI4(&on, 1);
    g.context.Context_SetOps(context, KYX_CONTEXT_OP_ONE_WAY, &on);
  }
  if (!g.object.ChannelObj_Invoke(agent->echo, context, oneWay ? NULL : &kCallback, call)) {
    g.object.ChannelObj_DestroyContext(context);
    return 0;
  }
  if (oneWay) return 1;
  if (!PumpUntil(&call->done, timeout) && !call->aborted) return 0;
  return call->done;
}

static void Values(const Call* call, char* out, size_t size) {
  out[0] = '\0';
  for (uint32_t i = 0; i < call->count && i < 4; ++i) {
    char text[64];
    size_t used = strlen(out);
    Describe(&call->values[i], text, sizeof(text));
    snprintf(out + used, size - used, "%s%s", i ? ", " : "", text);
  }
}

static int Demo(Agent* agent, int calls, uint32_t payload, double timeout) {
  _KYX_RPC_VARIANT p[3];
  Call call;
  char text[256];
  memset(p, 0, sizeof(p));
  memset(&call, 0, sizeof(call));

  g.variant.Variant_SetString(&p[0], "hello");
  g.variant.Variant_SetI4(&p[1], 42);
  g.variant.Variant_SetR8(&p[2], 2.5);
  int ok = Invoke(agent, "echo", p, 3, 0, &call, timeout);
  Values(&call, text, sizeof(text));
  Say("call echo(\"hello\", 42, 2.5) -> code %u, [%s]", call.code, text);
  int good = ok && call.code == 0 && call.count == 3 && call.values[0].type == KYX_VT_STRING &&
             strcmp(call.values[0].value.str, "hello") == 0 && call.values[1].value.i4 == 42;
  ClearCall(&call);
  for (int i = 0; i < 3; ++i) g.variant.Variant_Clear(&p[i]);
  if (!good) return 4;

  g.variant.Variant_SetI4(&p[0], 19);
  g.variant.Variant_SetI8(&p[1], 23);
  ok = Invoke(agent, "add", p, 2, 0, &call, timeout);
  Values(&call, text, sizeof(text));
  Say("call add(19, 23) -> code %u, [%s]", call.code, text);
  good = ok && call.code == 0 && call.count == 1 && call.values[0].value.i8 == 42;
  ClearCall(&call);
  if (!good) return 4;

  g.variant.Variant_SetString(&p[0], "nineteen");
  ok = Invoke(agent, "add", p, 1, 0, &call, timeout);
  Say("call add(\"nineteen\") -> code %u (not a number)", call.code);
  good = ok && call.code == 1;
  ClearCall(&call);
  g.variant.Variant_Clear(&p[0]);
  if (!good) return 4;

  g.variant.Variant_SetString(&p[0], "ping");
  int before = agent->notifications;
  ok = Invoke(agent, "notify", p, 1, 0, &call, timeout);
  Say("call notify(\"ping\") -> code %u", call.code);
  ClearCall(&call);
  if (!ok) return 4;
  int target = before + 1;
  double end = NowSeconds() + timeout;
  while (agent->notifications < target && NowSeconds() < end) g.channel.Channel_TimedPoll(10);
  if (agent->notifications < target) return 4;
  Say("notification \"notified\" from the plugin: [%s]", agent->lastNote);
  g.variant.Variant_Clear(&p[0]);

  g.variant.Variant_SetString(&p[0], "one-way ping");
  ok = Invoke(agent, "notify", p, 1, 1, &call, timeout);
  Say("one-way request notify(\"one-way ping\") sent, no reply expected");
  g.variant.Variant_Clear(&p[0]);
  if (!ok) return 4;
  target = agent->notifications + 1;
  end = NowSeconds() + timeout;
  while (agent->notifications < target && NowSeconds() < end) g.channel.Channel_TimedPoll(10);
  if (agent->notifications < target) return 4;
  Say("notification \"notified\" from the plugin: [%s]", agent->lastNote);

  /* Round trips of echo calls carrying a blob of `payload` bytes each way. */
  uint8_t* bytes = (uint8_t*)malloc(payload > 0 ? payload : 1);
  if (bytes == NULL) return 4;
  for (uint32_t i = 0; i < payload; ++i) bytes[i] = (uint8_t)(i * 31u);
  RpcBlob blob = {payload, bytes};
  if (payload > 0) g.variant.Variant_SetBlob(&p[0], &blob);
  double start = NowSeconds();
  int failed = 0;
  for (int i = 0; i < calls && !failed; ++i) {
    if (!Invoke(agent, "echo", p, payload > 0 ? 1 : 0, 0, &call, timeout) || call.code != 0 ||
        (payload > 0 && (call.count != 1 || call.values[0].value.blob.size != payload))) {
      failed = 1;
    }
    ClearCall(&call);
  }
  double elapsed = NowSeconds() - start;
  g.variant.Variant_Clear(&p[0]);
  free(bytes);
  if (failed) return 4;
  if (elapsed <= 0) elapsed = 1e-9;
  Say("throughput: %d echo calls of %u bytes in %.3f s: round trip %.1f us, %.2f MB/s each way",
      calls, payload, elapsed, elapsed * 1e6 / calls, (double)payload * calls / elapsed / 1e6);
  return 0;
}

int main(int argc, char** argv) {
  int calls = 2000;
  uint32_t payload = 4096;
  double timeout = 20.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--calls") == 0) calls = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--payload") == 0) payload = (uint32_t)strtoul(argv[i + 1], NULL, 10);
    if (strcmp(argv[i], "--timeout") == 0) timeout = atof(argv[i + 1]);
  }
  int pendingAtExit = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--exit-with-pending") == 0) pendingAtExit = atoi(argv[i + 1]);
  }
  int holdPluginRequest = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--hold-plugin-request") == 0) holdPluginRequest = atoi(argv[i + 1]);
  }
  int lp = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--lp") == 0) lp = atoi(argv[i + 1]);
  }
  if (calls < 1) calls = 1;
  if (pendingAtExit > 64) pendingAtExit = 64;

  KYXService_QueryInterfaceInfo qi;
  KYXService_Channel* handle = NULL;
  memset(&qi, 0, sizeof(qi));
  const char* init = lp ? "KYXService_ServerInitLP" : "KYXService_ServerInit";
  if (!(lp ? KYXService_ServerInitLP("Sample", NULL, &qi, &handle)
           : KYXService_ServerInit("Sample", &qi, &handle))) {
    Say("%s(\"Sample\") refused", init);
    return 2;
  }
  static const GUID kChannel = IID_KYXService_ChannelInterface_V3;
  static const GUID kObject = IID_KYXRPC_ChannelObjectInterface_V1;
  static const GUID kContext = IID_KYXRPC_ChannelContextInterface_V2;
  static const GUID kVariant = IID_KYXRPC_VariantInterface_V1;
  if (!qi.QueryInterface(&kChannel, &g.channel) || !qi.QueryInterface(&kObject, &g.object) ||
      !qi.QueryInterface(&kContext, &g.context) || !qi.QueryInterface(&kVariant, &g.variant)) {
    Say("the service lacks a table");
    KYXService_ServerExit();
    return 2;
  }
  int32_t sessionType = g.channel.Channel_GetSessionType();
  Say("%s(\"Sample\") -> channel %p, %s session", init, (void*)handle,
      sessionType == KYX_SESSION_TYPE_PCOIP   ? "PCoIP"
      : sessionType == KYX_SESSION_TYPE_FLURN ? "Flurn"
                                              : "no");

  Agent agent;
  memset(&agent, 0, sizeof(agent));
  int code = 0;
  if (!g.channel.Channel_Connect()) {
    Say("the channel did not connect");
    code = 3;
  }
  if (code == 0) {
    double end = NowSeconds() + timeout;
    while (g.channel.Channel_GetChannelState() != KYX_STATE_CONNECTED && NowSeconds() < end) {
      g.channel.Channel_TimedPoll(10);
    }
    if (g.channel.Channel_GetChannelState() != KYX_STATE_CONNECTED) {
      Say("the channel did not connect");
      code = 3;
    } else {
      Say("channel connected");
    }
  }
  /* Objects are announced to the peer when they are created: create them
   * once the channel is connected. */
  _KYXRPC_ObjectNotifySink sink = {1, OnInvoke, OnState};
  if (code == 0 && !g.object.Channel_CreateChannelObject("Echo", &sink, &agent, 0, &agent.echo)) {
    Say("cannot create the Echo object");
    code = 4;
  }
  if (code == 0) {
    double end = NowSeconds() + timeout;
    while (g.object.ChannelObj_GetObjectState(agent.echo) != KYX_OBJECT_STATE_CONNECTED &&
           NowSeconds() < end) {
      g.channel.Channel_TimedPoll(10);
    }
    if (g.object.ChannelObj_GetObjectState(agent.echo) != KYX_OBJECT_STATE_CONNECTED) {
      Say("the plugin's Echo object did not appear");
      code = 3;
    } else {
      Say("object \"Echo\" created here and by the plugin: paired");
    }
  }
  static Call pending[64];
  if (code == 0 && pendingAtExit > 0) {
    static const KYXRPC_RequestCallback kCallback = {1, OnDone, OnAbort};
    int sent = 0;
    for (int i = 0; i < pendingAtExit; ++i) {
      KYXRPC_ChannelCtx* context = NULL;
      if (!g.object.ChannelObj_CreateContext(agent.echo, &context)) break;
      g.context.Context_SetNamedCommand(context, "echo");
      if (!g.object.ChannelObj_Invoke(agent.echo, context, &kCallback, &pending[i])) {
        g.object.ChannelObj_DestroyContext(context);
        break;
      }
      ++sent;
    }
    Say("%d calls sent; ending the service with them pending and Echo alive", sent);
    KYX_BOOL exited = KYXService_ServerExit();
    int answered = 0, aborted = 0;
    for (int i = 0; i < sent; ++i) {
      answered += pending[i].done;
      aborted += pending[i].aborted;
      ClearCall(&pending[i]);
    }
    Say("KYXService_ServerExit() -> %d (%d answered, %d aborted before the exit returned)", exited,
        answered, aborted);
    return sent == pendingAtExit && exited ? 0 : 4;
  }
  if (code == 0 && holdPluginRequest) {
    Call call;
    if (!Invoke(&agent, "ask", NULL, 0, 0, &call, timeout) || call.code != 0 ||
        !PumpUntil(&agent.held, timeout)) {
      code = 4;
    } else {
      Say("the plugin's request \"asked\" is held unanswered");
    }
    ClearCall(&call);
  }
  if (code == 0) {
    code = Demo(&agent, calls, payload, timeout);
    if (code != 0 && g.channel.Channel_GetChannelState() != KYX_STATE_CONNECTED) code = 5;
    if (code != 0) Say("the demo failed (code %d)", code);
  }
  if (agent.echo != NULL) g.object.Channel_DestroyChannelObject(agent.echo);
  KYX_BOOL exited = KYXService_ServerExit();
  Say("KYXService_ServerExit() -> %d", exited);
  return code;
}
