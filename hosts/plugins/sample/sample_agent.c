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
 *                    [--side-channel pcoip|tcp|ruvo [--blobs N] [--blob-size BYTES]
 *                     [--switch-stream 1] [--stream-data N [--plugin-switch 1]]
 *                     [--hold-side-channel 1] [--bulk-pending 1] [--bench 1]]
 *
 * With --side-channel the demo goes on with a second object, "Bulk": the
 * agent tells the plugin which side channel to ask for (its first request
 * on Bulk), asks for the same one here, and once both ends see it connected
 * sends N blobs as requests (each answered, each echoed back by the plugin
 * as a one-way request) while Echo keeps answering on the main channel, and
 * prints the rate and the outcome. --switch-stream then switches the channel
 * to stream-data mode through Bulk (a PCoIP side channel has no socket to
 * hand over). --hold-side-channel keeps Bulk and its side channel after the
 * transfer, or after its side channel failed, until a line arrives on
 * standard input (so that a test can look at the host meanwhile).
 * --bulk-pending 1 first sends Bulk a request that the plugin holds
 * unanswered (7 hold); when the side channel fails, how it ended is printed
 * ("agent: Bulk's held request aborted, error 0x...").
 * --bench 1 (TCP) replaces the transfer by one-way throughput: --blobs
 * messages of --blob-size bytes over plain loopback TCP to the plugin, as
 * one-way requests on the side channel, then raw with both ends switched.
 *
 * With --stream-data N (TCP side channel only) the agent then switches to
 * stream-data mode, takes the side channel's socket and exchanges N raw
 * messages of the blob size in the side channel's framing (written with
 * StreamData_GetHeaderTail, parsed with StreamData_GetInfo2) with the
 * plugin's Bulk, which stays framed and echoes each one. With
 * --plugin-switch 1 the plugin switches too: the agent's first raw message
 * (a one-way 6) tells it to, the plugin answers raw, and from then on both
 * ends write and read the socket raw.
 *
 * An unknown option, a missing value or a value out of range is refused
 * with the reason on standard error and exit code 1.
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
 * Exit codes: 0 done; 1 a bad command line; 2 the service refused to start; 3 the channel or the
 * object did not connect in time; 4 a call failed or gave a wrong answer;
 * 5 the peer went away; 6 the side channel was refused, did not connect or
 * was lost.
 */
#define _DEFAULT_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "kyxService.h"
#include "kyxServiceAgent.h"

static struct {
  KYXService_ChannelInterface_V3 channel;
  KYXRPC_ChannelObjectInterface_V2 object;
  KYXRPC_ChannelContextInterface_V2 context;
  KYXRPC_VariantInterface_V1 variant;
  KYXRPC_StreamDataInterface_V2 stream;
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

/* What the command line asks for. */
typedef struct Options {
  int calls;
  uint32_t payload;
  double timeout;
  int pendingAtExit;
  int holdPluginRequest;
  int lp;
  uint32_t sideChannel;
  int blobs;
  uint32_t blobSize;
  int switchStream;
  int holdSideChannel;
  int streamData;
  int pluginSwitch;
  int bulkPending;
  int bench;
} Options;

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
static int InvokeObject(KYXRPC_ChannelObj* object, const char* command, uint32_t numeric,
                        const _KYX_RPC_VARIANT* params, int count, int oneWay, Call* call,
                        double timeout) {
  static const KYXRPC_RequestCallback kCallback = {1, OnDone, OnAbort};
  KYXRPC_ChannelCtx* context = NULL;
  memset(call, 0, sizeof(*call));
  if (!g.object.ChannelObj_CreateContext(object, &context)) return 0;
  if (command != NULL) {
    g.context.Context_SetNamedCommand(context, command);
  } else {
    g.context.Context_SetCommand(context, numeric);
  }
  for (int i = 0; i < count; ++i) g.context.Context_AppendParam(context, &params[i]);
  if (oneWay) {
    _KYX_RPC_VARIANT on;
    memset(&on, 0, sizeof(on));
    g.variant.Variant_SetUI4(&on, 1);
    g.context.Context_SetOps(context, KYX_CONTEXT_OP_ONE_WAY, &on);
  }
  if (!g.object.ChannelObj_Invoke(object, context, oneWay ? NULL : &kCallback, call)) {
    g.object.ChannelObj_DestroyContext(context);
    return 0;
  }
  if (oneWay) return 1;
  double end = NowSeconds() + timeout;
  while (!call->done && !call->aborted && NowSeconds() < end) g.channel.Channel_TimedPoll(10);
  return call->done;
}

static int Invoke(Agent* agent, const char* command, const _KYX_RPC_VARIANT* params, int count,
                  int oneWay, Call* call, double timeout) {
  return InvokeObject(agent->echo, command, 0, params, count, oneWay, call, timeout);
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

/* --- Bulk: the side-channel demo ------------------------------------------ */

/* Bulk's commands are numbers: a context of one blob crosses a side channel
 * in the compact MiniRPC form, which carries a number but no name. */
enum { kBulkStart = 1, kBulkPut = 2, kBulkDone = 3, kBulkBlob = 4, kBulkHold = 7 };

enum { kBulkSent = 0, kBulkAnswered = 1, kBulkAborted = 2, kBulkTwice = 3 };

typedef struct Bulk {
  KYXRPC_ChannelObj* object;
  uint32_t size;
  uint8_t* outcome; /* per request: kBulk* */
  int answered;
  int aborted;
  int twice;
  int wrongReplies;
  int blobsBack;
  int wrongBlobs;
  int32_t state;
  int sawConnected;
  int sawLost;
} Bulk;

static Bulk gBulk;

/* A blob's bytes name its index, so that a reordered or mixed-up blob
 * shows. */
static void FillBlob(uint8_t* bytes, uint32_t size, uint32_t index) {
  for (uint32_t i = 0; i < size; ++i) bytes[i] = (uint8_t)(index * 7u + i * 31u);
}

static int BlobLooksRight(const _KYX_RPC_VARIANT* v, uint32_t size) {
  if (v->type != KYX_VT_BLOB || v->value.blob.size != size || size < 4) return 0;
  const uint8_t* b = v->value.blob.data;
  /* index * 7 is the first byte; the rest follow from it */
  for (uint32_t i = 1; i < size; i += 997) {
    if (b[i] != (uint8_t)(b[0] + i * 31u)) return 0;
  }
  return 1;
}

static void OnBulkInvoke(void* userData, KYXRPC_ChannelCtx* context, KYXRPC_ChannelObj* object) {
  Bulk* bulk = (Bulk*)userData;
  (void)object;
  if (g.context.Context_GetCommand(context) != kBulkBlob) return;
  _KYX_RPC_VARIANT v;
  memset(&v, 0, sizeof(v));
  if (g.context.Context_GetParam(context, 0, &v) && BlobLooksRight(&v, bulk->size)) {
    ++bulk->blobsBack;
  } else {
    ++bulk->wrongBlobs;
  }
  g.variant.Variant_Clear(&v);
}

static void OnBulkState(void* userData, KYXRPC_ChannelObj* object) {
  Bulk* bulk = (Bulk*)userData;
  int32_t state = g.object.ChannelObj_GetObjectState(object);
  if (state == KYX_OBJECT_STATE_SIDECHANNEL_CONNECTED) bulk->sawConnected = 1;
  if (state == KYX_OBJECT_STATE_DISCONNECTED && bulk->sawConnected) bulk->sawLost = 1;
  bulk->state = state;
}

static void Mark(uintptr_t index, uint8_t outcome) {
  uint8_t* slot = &gBulk.outcome[index];
  if (*slot != kBulkSent) {
    if (*slot != kBulkTwice) ++gBulk.twice;
    *slot = kBulkTwice;
    return;
  }
  *slot = outcome;
  if (outcome == kBulkAnswered) ++gBulk.answered;
  if (outcome == kBulkAborted) ++gBulk.aborted;
}

static void OnPutDone(void* userData, uint32_t contextId, KYXRPC_ChannelCtx* reply) {
  (void)contextId;
  uintptr_t index = (uintptr_t)userData;
  _KYX_RPC_VARIANT size;
  memset(&size, 0, sizeof(size));
  if (g.context.Context_GetReturnCode(reply) != 0 ||
      !g.context.Context_GetReturnVal(reply, 1, &size) || size.type != KYX_VT_UI4 ||
      size.value.ui4 != gBulk.size) {
    ++gBulk.wrongReplies;
  }
  g.variant.Variant_Clear(&size);
  Mark(index, kBulkAnswered);
}

static void OnPutAbort(void* userData, uint32_t contextId, KYX_BOOL flag, uint32_t error) {
  (void)contextId;
  (void)flag;
  (void)error;
  Mark((uintptr_t)userData, kBulkAborted);
}

static const char* SideChannelName(uint32_t type) {
  return type == KYX_SIDECHANNEL_PCOIP ? "pcoip" : type == KYX_SIDECHANNEL_TCP ? "tcp" : "ruvo";
}

/* Sends one "put" carrying blob `index`; 1 when it went out. */
static int Put(Bulk* bulk, uint8_t* bytes, uint32_t index) {
  static const KYXRPC_RequestCallback kPut = {1, OnPutDone, OnPutAbort};
  KYXRPC_ChannelCtx* context = NULL;
  if (!g.object.ChannelObj_CreateContext(bulk->object, &context)) return 0;
  g.context.Context_SetCommand(context, kBulkPut);
  FillBlob(bytes, bulk->size, index);
  RpcBlob blob = {bulk->size, bytes};
  _KYX_RPC_VARIANT v;
  memset(&v, 0, sizeof(v));
  g.variant.Variant_SetBlob(&v, &blob);
  g.context.Context_AppendParam(context, &v);
  g.variant.Variant_Clear(&v);
  if (!g.object.ChannelObj_Invoke(bulk->object, context, &kPut, (void*)(uintptr_t)index)) {
    /* Refused: the abort callback has run already, for a request that
     * never went out. */
    if (gBulk.outcome[index] == kBulkAborted) --gBulk.aborted;
    gBulk.outcome[index] = kBulkSent;
    g.object.ChannelObj_DestroyContext(context);
    return 0;
  }
  return 1;
}

static int WaitBulkState(Bulk* bulk, int32_t wanted, double timeout) {
  double end = NowSeconds() + timeout;
  while (bulk->state != wanted && NowSeconds() < end) {
    /* A side channel that failed does not come back by itself. */
    if (wanted == KYX_OBJECT_STATE_SIDECHANNEL_CONNECTED &&
        bulk->state == KYX_OBJECT_STATE_DISCONNECTED) {
      return 0;
    }
    g.channel.Channel_TimedPoll(10);
  }
  return bulk->state == wanted;
}

/* --- Raw stream data on the switched TCP side channel ---------------------
 *
 * After Channel_SwitchToStreamDataMode this end owns the socket: it writes
 * messages in the side channel's own framing (StreamData_GetHeaderTail
 * around its bytes) and parses what arrives with StreamData_GetMinimalSize,
 * StreamData_GetSize and StreamData_GetInfo2. The plugin's end stays framed:
 * each message reaches its Bulk as a one-way request 5, whose blob it sends
 * back as a one-way request 5. */
enum { kBulkStream = 5, kBulkSwitch = 6 };

/* All of header, payload and tail; 0 when the socket failed. */
static int SendAll(int fd, struct iovec* parts, int count) {
  struct msghdr message;
  memset(&message, 0, sizeof(message));
  message.msg_iov = parts;
  message.msg_iovlen = (size_t)count;
  for (;;) {
    /* Empty parts (a frame without a tail) are nothing to send. */
    while (message.msg_iovlen > 0 && message.msg_iov->iov_len == 0) {
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen == 0) return 1;
    ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    for (size_t i = 0; n > 0 && i < message.msg_iovlen; ++i) {
      struct iovec* part = &message.msg_iov[i];
      size_t taken = (size_t)n < part->iov_len ? (size_t)n : part->iov_len;
      part->iov_base = (uint8_t*)part->iov_base + taken;
      part->iov_len -= taken;
      n -= (ssize_t)taken;
    }
  }
}

static int ReadAll(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    data += n;
    size -= (size_t)n;
  }
  return 1;
}

static int SendStreamMessage(int32_t socket, uint32_t command, uint8_t* payload, uint32_t size) {
  uint8_t header[256], tail[256];
  uint32_t headerSize = 0, tailSize = 0, requestId = 0;
  if (!g.stream.StreamData_GetHeaderTailSize(socket, size, &headerSize, &tailSize) ||
      headerSize > sizeof(header) || tailSize > sizeof(tail)) {
    return 0;
  }
  RpcBlob blob = {size, payload};
  if (!g.stream.StreamData_GetHeaderTail(socket, &requestId, command, &blob, header,
                                         (int32_t)headerSize, tail, (int32_t)tailSize)) {
    return 0;
  }
  struct iovec parts[3] = {{header, headerSize}, {payload, size}, {tail, tailSize}};
  return SendAll(socket, parts, 3);
}

/* One message into *buffer (grown as needed); its payload points into it. */
static int ReceiveStreamMessage(int32_t socket, uint8_t** buffer, uint32_t* capacity,
                                uint32_t* type, uint32_t* command, RpcBlob* payload) {
  uint32_t minimal = g.stream.StreamData_GetMinimalSize(socket);
  if (minimal == 0) return 0;
  if (*capacity < minimal) {
    uint8_t* grown = (uint8_t*)realloc(*buffer, minimal);
    if (grown == NULL) return 0;
    *buffer = grown;
    *capacity = minimal;
  }
  if (!ReadAll(socket, *buffer, minimal)) return 0;
  uint32_t total = g.stream.StreamData_GetSize(socket, *buffer);
  if (total < minimal || total > (80u << 20)) return 0;
  if (*capacity < total) {
    uint8_t* grown = (uint8_t*)realloc(*buffer, total);
    if (grown == NULL) return 0;
    *buffer = grown;
    *capacity = total;
  }
  if (!ReadAll(socket, *buffer + minimal, total - minimal)) return 0;
  uint32_t requestId = 0;
  uint8_t transformed = 0;
  return g.stream.StreamData_GetInfo2(socket, *buffer, &requestId, type, command, &transformed,
                                      payload) != 0;
}

/* "host:port" of the socket's own (peer 0) or its peer's (peer 1) end. */
static void DescribeAddress(int fd, int peer, char* out, size_t size) {
  struct sockaddr_storage address;
  socklen_t length = sizeof(address);
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  memset(&address, 0, sizeof(address));
  int got = peer ? getpeername(fd, (struct sockaddr*)&address, &length)
                 : getsockname(fd, (struct sockaddr*)&address, &length);
  if (got == 0 && address.ss_family == AF_INET) {
    struct sockaddr_in* v4 = (struct sockaddr_in*)&address;
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof(host));
    port = ntohs(v4->sin_port);
  } else if (got == 0 && address.ss_family == AF_INET6) {
    struct sockaddr_in6* v6 = (struct sockaddr_in6*)&address;
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof(host));
    port = ntohs(v6->sin6_port);
  }
  snprintf(out, size, "%s:%d", host, port);
}

/* Switches Bulk to stream data and, with pluginSwitch, the plugin too: 0
 * with the socket, blocking with time limits, in *out. */
static int SwitchBulk(KYXService_Channel* handle, int pluginSwitch, double timeout, int32_t* out) {
  uint32_t socketWord = 0;
  KYX_BOOL switched = g.channel.Channel_SwitchToStreamDataMode("Bulk", handle, &socketWord);
  Say("Channel_SwitchToStreamDataMode(\"Bulk\") -> %d, socket %d", switched, (int32_t)socketWord);
  if (!switched || socketWord == 0xFFFFFFFFu) return 6;
  int32_t socket = (int32_t)socketWord;
  char local[64], peer[64];
  DescribeAddress(socket, 0, local, sizeof(local));
  DescribeAddress(socket, 1, peer, sizeof(peer));
  Say("stream data tcp: socket %s -> %s", local, peer);
  /* The service drove it without blocking; this end blocks, with limits. */
  int flags = fcntl(socket, F_GETFL);
  if (flags >= 0) fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
  struct timeval limit = {(time_t)timeout, 0};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  if (pluginSwitch) {
    uint8_t* in = NULL;
    uint32_t capacity = 0;
    /* Nothing more goes out until the plugin answers raw: its framed reader
     * would drop what it had taken when it switches. */
    uint8_t word[4] = {0, 0, 0, 0};
    uint32_t type = 0, command = 0;
    RpcBlob answer = {0, NULL};
    if (!SendStreamMessage(socket, kBulkSwitch, word, sizeof(word)) ||
        !ReceiveStreamMessage(socket, &in, &capacity, &type, &command, &answer) ||
        type != KYX_STREAM_TYPE_ONE_WAY || command != kBulkSwitch) {
      Say("stream data tcp: the plugin did not switch (%s)", strerror(errno));
      free(in);
      return 6;
    }
    free(in);
    Say("stream data tcp: the plugin switched too");
  }
  *out = socket;
  return 0;
}

static int RunStreamData(KYXService_Channel* handle, int messages, uint32_t size, int pluginSwitch,
                         double timeout) {
  int32_t socket = -1;
  int code = SwitchBulk(handle, pluginSwitch, timeout, &socket);
  if (code != 0) return code;
  uint8_t* bytes = (uint8_t*)malloc(size);
  uint8_t* in = NULL;
  uint32_t capacity = 0;
  if (bytes == NULL) return 4;
  const int window = 32;
  int sent = 0, back = 0, wrong = 0, failed = 0;
  double start = NowSeconds();
  while (back < messages && !failed) {
    while (sent < messages && sent - back < window) {
      FillBlob(bytes, size, (uint32_t)sent);
      if (!SendStreamMessage(socket, kBulkStream, bytes, size)) {
        failed = 1;
        break;
      }
      ++sent;
    }
    if (failed) break;
    uint32_t type = 0, command = 0;
    RpcBlob payload = {0, NULL};
    if (!ReceiveStreamMessage(socket, &in, &capacity, &type, &command, &payload)) {
      failed = 1;
      break;
    }
    _KYX_RPC_VARIANT v;
    memset(&v, 0, sizeof(v));
    v.type = KYX_VT_BLOB;
    v.value.blob = payload;
    if (type != KYX_STREAM_TYPE_ONE_WAY || command != kBulkStream || !BlobLooksRight(&v, size) ||
        payload.data[0] != (uint8_t)((uint32_t)back * 7u)) {
      ++wrong;
    }
    ++back;
  }
  double elapsed = NowSeconds() - start;
  if (elapsed <= 0) elapsed = 1e-9;
  free(bytes);
  free(in);
  if (failed) {
    Say("stream data tcp: the socket failed after %d messages sent, %d back (%s)", sent, back,
        strerror(errno));
    return 6;
  }
  double mib = (double)size * messages / (1024.0 * 1024.0);
  Say("stream data tcp: %d messages of %u bytes each way (%.1f MiB) in %.3f s, %.1f MiB/s each "
      "way; outcome %s",
      messages, size, mib, elapsed, mib / elapsed, wrong == 0 ? "ok" : "WRONG");
  return wrong == 0 ? 0 : 4;
}

/* --- One-way throughput (--bench 1) -----------------------------------------
 *
 * The same `messages` payloads of `size` bytes, one way from here to the
 * plugin, in batches of kBatch each closed by a count the plugin answers:
 * over plain loopback TCP between the two processes (the plugin connects to
 * a port this end names), as one-way requests on Bulk's side channel, and
 * raw on the switched socket with both ends switched. One line each:
 * "agent: bench <road>: N messages of B bytes one way in T s, X MiB/s". */
enum { kBulkSink = 8, kBulkCount = 9, kBulkPlain = 10, kBatch = 64 };

static void PutBig32(uint8_t* out, uint32_t n) {
  out[0] = (uint8_t)(n >> 24);
  out[1] = (uint8_t)(n >> 16);
  out[2] = (uint8_t)(n >> 8);
  out[3] = (uint8_t)n;
}

static uint32_t GetBig32(const uint8_t* in) {
  return (uint32_t)in[0] << 24 | (uint32_t)in[1] << 16 | (uint32_t)in[2] << 8 | in[3];
}

static void SayRate(const char* road, int messages, uint32_t size, double elapsed) {
  if (elapsed <= 0) elapsed = 1e-9;
  Say("bench %s: %d messages of %u bytes one way in %.3f s, %.1f MiB/s", road, messages, size,
      elapsed, (double)size * messages / (1024.0 * 1024.0) / elapsed);
}

static int BenchPlain(Bulk* bulk, uint8_t* bytes, int messages, uint32_t size, double timeout) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address;
  socklen_t length = sizeof(address);
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof(address)) != 0 ||
      listen(listener, 1) != 0 || getsockname(listener, (struct sockaddr*)&address, &length) != 0) {
    if (listener >= 0) close(listener);
    return 4;
  }
  struct timeval limit = {(time_t)timeout, 0};
  setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  _KYX_RPC_VARIANT p;
  Call call;
  memset(&p, 0, sizeof(p));
  g.variant.Variant_SetUI4(&p, ntohs(address.sin_port));
  int ok = InvokeObject(bulk->object, NULL, kBulkPlain, &p, 1, 0, &call, timeout) && call.code == 0;
  ClearCall(&call);
  int fd = ok ? accept(listener, NULL, NULL) : -1;
  close(listener);
  if (fd < 0) {
    Say("bench plain tcp: the plugin did not connect");
    return 4;
  }
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  /* As the side channel's socket: the small count must not wait. */
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  uint8_t prefix[4], sync[4] = {0, 0, 0, 0}, count[4];
  PutBig32(prefix, size);
  int sent = 0, failed = 0;
  double start = NowSeconds();
  while (sent < messages && !failed) {
    for (int i = 0; i < kBatch && sent < messages; ++i, ++sent) {
      struct iovec parts[2] = {{prefix, sizeof(prefix)}, {bytes, size}};
      if (!SendAll(fd, parts, 2)) failed = 1;
    }
    struct iovec part = {sync, sizeof(sync)};
    if (failed || !SendAll(fd, &part, 1) || !ReadAll(fd, count, sizeof(count)) ||
        GetBig32(count) != (uint32_t)sent) {
      failed = 1;
    }
  }
  double elapsed = NowSeconds() - start;
  close(fd);
  if (failed) {
    Say("bench plain tcp: failed after %d messages", sent);
    return 4;
  }
  SayRate("plain tcp", messages, size, elapsed);
  return 0;
}

static int BenchObjects(Bulk* bulk, uint8_t* bytes, int messages, uint32_t size, double timeout) {
  RpcBlob blob = {size, bytes};
  _KYX_RPC_VARIANT p;
  memset(&p, 0, sizeof(p));
  g.variant.Variant_SetBlob(&p, &blob);
  int sent = 0, failed = 0;
  double start = NowSeconds();
  while (sent < messages && !failed) {
    for (int i = 0; i < kBatch && sent < messages && !failed; ++i, ++sent) {
      Call call;
      if (!InvokeObject(bulk->object, NULL, kBulkSink, &p, 1, 1, &call, timeout)) failed = 1;
    }
    Call call;
    if (failed || !InvokeObject(bulk->object, NULL, kBulkCount, NULL, 0, 0, &call, timeout) ||
        call.count != 1 || call.values[0].type != KYX_VT_UI4 ||
        call.values[0].value.ui4 != (uint32_t)sent) {
      failed = 1;
    }
    ClearCall(&call);
  }
  double elapsed = NowSeconds() - start;
  g.variant.Variant_Clear(&p);
  if (failed) {
    Say("bench objects: failed after %d messages", sent);
    return 4;
  }
  SayRate("objects", messages, size, elapsed);
  return 0;
}

static int BenchStream(KYXService_Channel* handle, uint8_t* bytes, int messages, uint32_t size,
                       double timeout) {
  int32_t socket = -1;
  int code = SwitchBulk(handle, 1, timeout, &socket);
  if (code != 0) return code;
  uint8_t word[4] = {0, 0, 0, 0};
  uint8_t* in = NULL;
  uint32_t capacity = 0;
  int sent = 0, failed = 0;
  double start = NowSeconds();
  while (sent < messages && !failed) {
    for (int i = 0; i < kBatch && sent < messages && !failed; ++i, ++sent) {
      if (!SendStreamMessage(socket, kBulkSink, bytes, size)) failed = 1;
    }
    uint32_t type = 0, command = 0;
    RpcBlob answer = {0, NULL};
    if (failed || !SendStreamMessage(socket, kBulkCount, word, sizeof(word)) ||
        !ReceiveStreamMessage(socket, &in, &capacity, &type, &command, &answer) ||
        command != kBulkCount || answer.size != 4 || GetBig32(answer.data) != (uint32_t)sent) {
      failed = 1;
    }
  }
  double elapsed = NowSeconds() - start;
  free(in);
  if (failed) {
    Say("bench stream data: failed after %d messages", sent);
    return 6;
  }
  SayRate("stream data", messages, size, elapsed);
  return 0;
}

static int RunBench(Bulk* bulk, KYXService_Channel* handle, int messages, uint32_t size,
                    double timeout) {
  uint8_t* bytes = (uint8_t*)malloc(size);
  if (bytes == NULL) return 4;
  FillBlob(bytes, size, 1);
  int code = BenchPlain(bulk, bytes, messages, size, timeout);
  if (code == 0) code = BenchObjects(bulk, bytes, messages, size, timeout);
  if (code == 0) code = BenchStream(handle, bytes, messages, size, timeout);
  free(bytes);
  return code;
}

static int RunBulk(Agent* agent, KYXService_Channel* handle, uint32_t type,
                   const Options* options) {
  const int blobs = options->blobs;
  const uint32_t size = options->blobSize;
  const int switchStream = options->switchStream;
  const int hold = options->holdSideChannel;
  const double timeout = options->timeout;
  const char* kind = SideChannelName(type);
  Bulk* bulk = &gBulk;
  memset(bulk, 0, sizeof(*bulk));
  bulk->size = size;
  bulk->state = -1;
  _KYXRPC_ObjectNotifySink sink = {1, OnBulkInvoke, OnBulkState};
  /* RUVO is tried only between objects that both offer it, and only a Flurn
   * session carries it: elsewhere a RUVO request goes on as PCoIP. */
  const uint32_t bulkOptions =
      type == KYX_SIDECHANNEL_RUVO && g.channel.Channel_GetSessionType() == KYX_SESSION_TYPE_FLURN
          ? KYX_OBJECT_OPTION_RUVO
          : 0;
  if (!g.object.Channel_CreateChannelObject("Bulk", &sink, bulk, bulkOptions, &bulk->object)) {
    Say("cannot create the Bulk object");
    return 4;
  }
  int code = 0;
  if (!WaitBulkState(bulk, KYX_OBJECT_STATE_CONNECTED, timeout)) {
    Say("the plugin's Bulk object did not appear");
    code = 3;
  }
  static Call held;
  memset(&held, 0, sizeof(held));
  if (code == 0 && options->bulkPending) {
    static const KYXRPC_RequestCallback kHeld = {1, OnDone, OnAbort};
    KYXRPC_ChannelCtx* context = NULL;
    if (!g.object.ChannelObj_CreateContext(bulk->object, &context)) {
      code = 4;
    } else {
      g.context.Context_SetCommand(context, kBulkHold);
      if (!g.object.ChannelObj_Invoke(bulk->object, context, &kHeld, &held)) {
        g.object.ChannelObj_DestroyContext(context);
        code = 4;
      }
    }
  }
  /* The plugin asks first; its side channel waits for the secret and the
   * name that this end sends when it asks. */
  if (code == 0) {
    Say("side channel %s available here: %s", kind,
        g.object.Channel_IsSideChannelAvailable(type) ? "yes" : "no");
    _KYX_RPC_VARIANT p;
    Call call;
    memset(&p, 0, sizeof(p));
    g.variant.Variant_SetUI4(&p, type);
    int ok = InvokeObject(bulk->object, NULL, kBulkStart, &p, 1, 0, &call, timeout);
    uint32_t answer = call.code;
    ClearCall(&call);
    if (!ok || answer != 0) {
      Say("side channel %s: refused by the plugin", kind);
      code = 6;
    } else if (!g.object.ChannelObj_RequestSideChannel(bulk->object, type, NULL)) {
      Say("side channel %s: refused here", kind);
      code = 6;
    } else if (!WaitBulkState(bulk, KYX_OBJECT_STATE_SIDECHANNEL_CONNECTED, timeout)) {
      Say("side channel %s: did not connect (object state %d)", kind, bulk->state);
      code = 6;
    } else {
      Say("side channel %s connected", kind);
    }
  }
  if (code == 0 && !options->bench) {
    bulk->outcome = (uint8_t*)calloc((size_t)blobs, 1);
    uint8_t* bytes = (uint8_t*)malloc(size);
    if (bulk->outcome == NULL || bytes == NULL) code = 4;
    const int window = 32;
    int sent = 0, echoes = 0;
    double start = NowSeconds();
    double end = start + timeout;
    while (code == 0 && (bulk->answered + bulk->aborted < blobs || bulk->blobsBack < blobs)) {
      if (bulk->state != KYX_OBJECT_STATE_SIDECHANNEL_CONNECTED) break;
      if (NowSeconds() > end) {
        Say("side channel %s: no progress for %.0f s: %d sent, %d answered, %d aborted, %d blobs "
            "back",
            kind, timeout, sent, bulk->answered, bulk->aborted, bulk->blobsBack);
        code = 4;
        break;
      }
      while (sent < blobs && sent - bulk->answered - bulk->aborted < window) {
        if (!Put(bulk, bytes, (uint32_t)sent)) break;
        ++sent;
        end = NowSeconds() + timeout;
        if (sent % 1000 == 0) {
          /* The main channel keeps serving Echo meanwhile. */
          _KYX_RPC_VARIANT p;
          Call call;
          memset(&p, 0, sizeof(p));
          g.variant.Variant_SetI4(&p, sent);
          int ok = Invoke(agent, "echo", &p, 1, 0, &call, timeout);
          if (!ok || call.code != 0 || call.count != 1 || call.values[0].value.i4 != sent) {
            /* The session's end takes Echo's call and Bulk's side channel
             * together: that is the side channel lost, below. */
            if (bulk->state == KYX_OBJECT_STATE_SIDECHANNEL_CONNECTED) {
              Say("Echo failed during the transfer");
              code = 4;
            }
          }
          ClearCall(&call);
          ++echoes;
          if (code != 0) break;
        }
      }
      g.channel.Channel_TimedPoll(10);
    }
    double elapsed = NowSeconds() - start;
    if (elapsed <= 0) elapsed = 1e-9;
    if (code == 0 && bulk->state != KYX_OBJECT_STATE_SIDECHANNEL_CONNECTED) {
      /* Whatever was under way when it went: answered or aborted, once. */
      double until = NowSeconds() + timeout;
      while (bulk->answered + bulk->aborted < sent && NowSeconds() < until) {
        g.channel.Channel_TimedPoll(10);
      }
      Say("side channel %s lost: %d requests sent, %d answered, %d aborted, %d still pending, "
          "%d completed twice",
          kind, sent, bulk->answered, bulk->aborted, sent - bulk->answered - bulk->aborted,
          bulk->twice);
      code = 6;
    }
    if (code == 0) {
      Call call;
      int ok = InvokeObject(bulk->object, NULL, kBulkDone, NULL, 0, 0, &call, timeout);
      int good = ok && call.code == 0 && call.count == 2 && call.values[0].type == KYX_VT_UI4 &&
                 call.values[0].value.ui4 == (uint32_t)blobs && bulk->answered == blobs &&
                 bulk->blobsBack == blobs && bulk->twice == 0 && bulk->wrongReplies == 0 &&
                 bulk->wrongBlobs == 0;
      ClearCall(&call);
      double mib = (double)size * blobs / (1024.0 * 1024.0);
      Say("side channel %s: %d blobs of %u bytes each way (%.1f MiB) in %.3f s, %.1f MiB/s each "
          "way; Echo answered %d calls on the main channel meanwhile; outcome %s",
          kind, blobs, size, mib, elapsed, mib / elapsed, echoes, good ? "ok" : "WRONG");
      if (!good) {
        Say("side channel %s: %d answered, %d aborted, %d blobs back, %d wrong replies, %d wrong "
            "blobs, %d completed twice",
            kind, bulk->answered, bulk->aborted, bulk->blobsBack, bulk->wrongReplies,
            bulk->wrongBlobs, bulk->twice);
        code = 4;
      }
    }
    free(bytes);
  }
  if (code == 6 && options->bulkPending) {
    double until = NowSeconds() + timeout;
    while (!held.done && !held.aborted && NowSeconds() < until) g.channel.Channel_TimedPoll(10);
    if (held.aborted) {
      Say("Bulk's held request aborted, error 0x%08X", held.code);
    } else {
      Say("Bulk's held request %s", held.done ? "answered" : "still pending");
    }
    ClearCall(&held);
  }
  /* Also after a failure: the plugin's end may still be reporting it. */
  if ((code == 0 || code == 6) && hold) {
    Say("side channel %s held until a line arrives on standard input", kind);
    char line[16];
    if (fgets(line, sizeof(line), stdin) == NULL) line[0] = '\0';
  }
  if (code == 0 && switchStream) {
    uint32_t socket = 0;
    KYX_BOOL switched = g.channel.Channel_SwitchToStreamDataMode("Bulk", handle, &socket);
    Say("Channel_SwitchToStreamDataMode(\"Bulk\") -> %d, socket 0x%08X", switched, socket);
    if (switched || socket != 0xFFFFFFFFu) code = 4;
  }
  if (code == 0 && options->streamData > 0) {
    code = RunStreamData(handle, options->streamData, size, options->pluginSwitch, timeout);
  }
  if (code == 0 && options->bench) code = RunBench(bulk, handle, blobs, size, timeout);
  if (bulk->object != NULL) g.object.Channel_DestroyChannelObject(bulk->object);
  free(bulk->outcome);
  bulk->outcome = NULL;
  return code;
}

static void PrintUsage(void) {
  fputs(
      "usage: kyx-sample-agent [--calls N] [--payload BYTES] [--timeout SECONDS]\n"
      "         [--exit-with-pending N] [--hold-plugin-request 1] [--lp 1]\n"
      "         [--side-channel pcoip|tcp|ruvo [--blobs N] [--blob-size BYTES]\n"
      "          [--switch-stream 1] [--stream-data N [--plugin-switch 1]]\n"
      "          [--hold-side-channel 1] [--bulk-pending 1] [--bench 1]]\n",
      stderr);
}

static int Usage(const char* format, const char* what) {
  fputs("kyx-sample-agent: ", stderr);
  fprintf(stderr, format, what);
  fputc('\n', stderr);
  PrintUsage();
  return 0;
}

/* A whole decimal number in [low, high]; 0 (logged) otherwise. */
static int Number(const char* option, const char* text, long low, long high, long* out) {
  char* end = NULL;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
    fprintf(stderr, "kyx-sample-agent: %s takes a number from %ld to %ld, not \"%s\"\n", option,
            low, high, text);
    PrintUsage();
    return 0;
  }
  *out = value;
  return 1;
}

/* Parses every argument once; 0 (with the reason on standard error) for an
 * unknown option, a missing value or a value out of range. */
static int ParseOptions(int argc, char** argv, Options* o) {
  memset(o, 0, sizeof(*o));
  o->calls = 2000;
  o->payload = 4096;
  o->timeout = 20.0;
  o->blobs = 1000;
  o->blobSize = 16384;
  for (int i = 1; i < argc; i += 2) {
    const char* option = argv[i];
    if (strncmp(option, "--", 2) != 0) return Usage("unexpected argument \"%s\"", option);
    static const char* const kKnown[] = {"--calls",
                                         "--payload",
                                         "--timeout",
                                         "--exit-with-pending",
                                         "--hold-plugin-request",
                                         "--lp",
                                         "--side-channel",
                                         "--blobs",
                                         "--blob-size",
                                         "--switch-stream",
                                         "--stream-data",
                                         "--plugin-switch",
                                         "--bulk-pending",
                                         "--bench",
                                         "--hold-side-channel"};
    int known = 0;
    for (size_t k = 0; k < sizeof(kKnown) / sizeof(kKnown[0]); ++k) {
      if (strcmp(option, kKnown[k]) == 0) known = 1;
    }
    if (!known) return Usage("unknown option \"%s\"", option);
    if (i + 1 >= argc) return Usage("%s needs a value", option);
    const char* value = argv[i + 1];
    long n = 0;
    if (strcmp(option, "--side-channel") == 0) {
      o->sideChannel = strcmp(value, "pcoip") == 0  ? KYX_SIDECHANNEL_PCOIP
                       : strcmp(value, "tcp") == 0  ? KYX_SIDECHANNEL_TCP
                       : strcmp(value, "ruvo") == 0 ? KYX_SIDECHANNEL_RUVO
                                                    : 0;
      if (o->sideChannel == 0)
        return Usage("--side-channel takes pcoip, tcp or ruvo, not \"%s\"", value);
    } else if (strcmp(option, "--timeout") == 0) {
      char* end = NULL;
      o->timeout = strtod(value, &end);
      if (end == value || *end != '\0' || !(o->timeout > 0) || o->timeout > 86400) {
        return Usage("--timeout takes seconds (more than 0, at most 86400), not \"%s\"", value);
      }
    } else if (strcmp(option, "--calls") == 0) {
      if (!Number(option, value, 1, 100000000, &n)) return 0;
      o->calls = (int)n;
    } else if (strcmp(option, "--payload") == 0) {
      if (!Number(option, value, 0, 64L << 20, &n)) return 0;
      o->payload = (uint32_t)n;
    } else if (strcmp(option, "--exit-with-pending") == 0) {
      if (!Number(option, value, 0, 64, &n)) return 0;
      o->pendingAtExit = (int)n;
    } else if (strcmp(option, "--hold-plugin-request") == 0) {
      if (!Number(option, value, 0, 1, &n)) return 0;
      o->holdPluginRequest = (int)n;
    } else if (strcmp(option, "--lp") == 0) {
      if (!Number(option, value, 0, 1, &n)) return 0;
      o->lp = (int)n;
    } else if (strcmp(option, "--blobs") == 0) {
      if (!Number(option, value, 1, 100000000, &n)) return 0;
      o->blobs = (int)n;
    } else if (strcmp(option, "--blob-size") == 0) {
      if (!Number(option, value, 4, 64L << 20, &n)) return 0;
      o->blobSize = (uint32_t)n;
    } else if (strcmp(option, "--switch-stream") == 0) {
      if (!Number(option, value, 0, 1, &n)) return 0;
      o->switchStream = (int)n;
    } else if (strcmp(option, "--stream-data") == 0) {
      if (!Number(option, value, 0, 100000000, &n)) return 0;
      o->streamData = (int)n;
    } else if (strcmp(option, "--bench") == 0) {
      if (!Number(option, value, 0, 1, &n)) return 0;
      o->bench = (int)n;
    } else if (strcmp(option, "--bulk-pending") == 0) {
      if (!Number(option, value, 0, 1, &n)) return 0;
      o->bulkPending = (int)n;
    } else if (strcmp(option, "--plugin-switch") == 0) {
      if (!Number(option, value, 0, 1, &n)) return 0;
      o->pluginSwitch = (int)n;
    } else if (strcmp(option, "--hold-side-channel") == 0) {
      if (!Number(option, value, 0, 1, &n)) return 0;
      o->holdSideChannel = (int)n;
    }
  }
  if (o->streamData > 0 && o->sideChannel != KYX_SIDECHANNEL_TCP) {
    return Usage("%s needs --side-channel tcp (only a TCP side channel has a socket)",
                 "--stream-data");
  }
  if (o->bench && (o->sideChannel != KYX_SIDECHANNEL_TCP || o->streamData > 0 || o->switchStream)) {
    return Usage("%s needs --side-channel tcp and switches by itself", "--bench");
  }
  if (o->pluginSwitch && o->streamData == 0) {
    return Usage("%s needs --stream-data", "--plugin-switch");
  }
  if (o->streamData > 0 && o->switchStream) {
    return Usage("%s and --switch-stream both switch the channel: give one", "--stream-data");
  }
  return 1;
}

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return 1;
  const int calls = options.calls;
  const uint32_t payload = options.payload;
  const double timeout = options.timeout;
  const int pendingAtExit = options.pendingAtExit;
  const int holdPluginRequest = options.holdPluginRequest;
  const int lp = options.lp;
  const uint32_t sideChannel = options.sideChannel;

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
  static const GUID kObject = IID_KYXRPC_ChannelObjectInterface_V2;
  static const GUID kContext = IID_KYXRPC_ChannelContextInterface_V2;
  static const GUID kVariant = IID_KYXRPC_VariantInterface_V1;
  static const GUID kStream = IID_KYXRPC_StreamDataInterface_V2;
  if (!qi.QueryInterface(&kChannel, &g.channel) || !qi.QueryInterface(&kObject, &g.object) ||
      !qi.QueryInterface(&kContext, &g.context) || !qi.QueryInterface(&kVariant, &g.variant) ||
      !qi.QueryInterface(&kStream, &g.stream)) {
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
  /* In a Flurn session the session's connection can be reported a moment
   * after the start-up returns, and a connect before that is refused. */
  double connectionEnd = NowSeconds() + timeout;
  while (g.channel.Channel_GetConnectionState() != KYX_STATE_CONNECTED &&
         NowSeconds() < connectionEnd) {
    g.channel.Channel_TimedPoll(10);
  }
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
    if (code == 0 && sideChannel != 0) {
      code = RunBulk(&agent, handle, sideChannel, &options);
    }
    if (code != 0 && code != 6 && g.channel.Channel_GetChannelState() != KYX_STATE_CONNECTED) {
      code = 5;
    }
    if (code != 0) Say("the demo failed (code %d)", code);
  }
  if (agent.echo != NULL) g.object.Channel_DestroyChannelObject(agent.echo);
  KYX_BOOL exited = KYXService_ServerExit();
  Say("KYXService_ServerExit() -> %d", exited);
  return code;
}
