/* The sample plugin: token "Sample", two channel objects per instance,
 * "Echo" and "Bulk".
 *
 * The peer calls Echo with a named command:
 *   "echo"    returns every parameter unchanged, in order;
 *   "add"     returns the sum of its integer parameters as one 64-bit
 *             integer (return code 1 when a parameter is not an integer);
 *   "notify"  sends the parameters back to the peer's Echo object as a
 *             one-way request "notified", and answers with no values;
 *   "ask"     sends the peer's Echo object a request "asked" and answers
 *             with no values; how "asked" ends (answered, or aborted when
 *             the peer goes away first) is printed on standard output as
 *             a line starting "sample: request \"asked\"".
 * Any other command is answered with return code 2.
 *
 * Bulk moves its traffic to a side channel. Its commands are numbers (a
 * context of one blob crosses a side channel in the compact MiniRPC form,
 * which carries a number but no name). The peer calls it with:
 *   1 start   one u32, the side-channel type (1 PCoIP, 2 TCP, 3 RUVO): the
 *             plugin asks for that side channel on Bulk and answers 0, or 1
 *             when the request was refused;
 *   2 put     one blob: answered with the number of blobs received so far
 *             (u32) and the blob's size (u32); the same bytes go back to the
 *             peer's Bulk as a one-way request 4 (blob);
 *   3 done    answered with the blobs and bytes received (u32, u64); the
 *             totals are printed as "sample: Bulk received ...";
 *   5 stream  one blob, one-way: what a peer that switched its TCP side
 *             channel to stream data writes raw on the socket; the blob
 *             goes back as a one-way request 5, which that peer parses raw.
 *             Their number is printed when the instance ends.
 *   6 switch  one-way, written raw by such a peer: this end switches to
 *             stream data too (from Bulk's own callback, on the instance
 *             thread), answers with a raw one-way message 6 and from then
 *             on echoes every raw message back raw, on a thread of its own,
 *             until the peer closes the socket ("sample: Bulk echoed N raw
 *             stream-data messages").
 *   7 hold    deferred and never answered: the peer's request stays
 *             pending for as long as Bulk lives here.
 * and, for measuring one-way transfers (framed, or raw after the switch):
 *   8 sink    one blob, one-way: counted, nothing sent back;
 *   9 count   answered with the number of blobs sunk so far (u32); raw, a
 *             one-way 9 is answered with a raw one-way 9 carrying it;
 *  10 plain   one u32, a port: the plugin connects to 127.0.0.1 there and,
 *             on a thread of its own, reads messages of a big-endian u32
 *             length and that many bytes; a length of 0 is answered with
 *             the number of messages read (4 bytes, big-endian). The anchor
 *             of plain loopback TCP between the same two processes.
 * Bulk's side channel coming up or going away is printed as
 * "sample: Bulk side channel connected" / "... lost".
 *
 * Each instance lives on the service's instance thread: it opens the
 * instance's channel, creates its object there and destroys it there. The
 * only process-wide state is the set of tables obtained at init, written
 * before any instance exists and only read afterwards.
 */
#define _DEFAULT_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "kyxService.h"
#include "kyxServicePlugin.h"

#define SAMPLE_EXPORT __attribute__((visibility("default")))

static const char kToken[] = "Sample";

static struct {
  int ready;
  KYXService_ChannelInterface_V2 channel;
  KYXRPC_ChannelObjectInterface_V2 object;
  KYXRPC_ChannelContextInterface_V2 context;
  KYXRPC_VariantInterface_V1 variant;
  KYXRPC_StreamDataInterface_V2 stream;
} g;

typedef struct SampleInstance {
  KYXService_Channel* channel;
  KYXRPC_ChannelObj* echo;
  KYXRPC_ChannelObj* bulk;
  uint32_t sinkId;
  int32_t bulkState;
  uint32_t blobs;
  uint64_t bytes;
  uint32_t streamMessages;
  uint32_t sunk;
  int32_t rawSocket; /* -1 until Bulk switched to stream data */
  int echoing;       /* the raw echo thread was started */
  pthread_t echoThread;
  int plainSocket; /* command 10's connection, -1 without */
  int plainReading;
  pthread_t plainThread;
} SampleInstance;

static int IsInteger(const _KYX_RPC_VARIANT* v, int64_t* out) {
  switch (v->type) {
    case KYX_VT_I1:
      *out = v->value.i1;
      return 1;
    case KYX_VT_I2:
      *out = v->value.i2;
      return 1;
    case KYX_VT_UI2:
      *out = v->value.ui2;
      return 1;
    case KYX_VT_I4:
      *out = v->value.i4;
      return 1;
    case KYX_VT_UI4:
      *out = v->value.ui4;
      return 1;
    case KYX_VT_I8:
      *out = v->value.i8;
      return 1;
    case KYX_VT_UI8:
      *out = (int64_t)v->value.ui8;
      return 1;
    default:
      return 0;
  }
}

static void Notify(SampleInstance* instance, KYXRPC_ChannelCtx* request) {
  KYXRPC_ChannelCtx* note = NULL;
  if (!g.object.ChannelObj_CreateContext(instance->echo, &note)) return;
  g.context.Context_SetNamedCommand(note, "notified");
  uint32_t count = g.context.Context_GetParamCount(request);
  for (uint32_t i = 0; i < count; ++i) {
    _KYX_RPC_VARIANT v;
    memset(&v, 0, sizeof(v));
    if (g.context.Context_GetParam(request, (int32_t)i, &v))
      g.context.Context_AppendParam(note, &v);
    g.variant.Variant_Clear(&v);
  }
  _KYX_RPC_VARIANT on;
  memset(&on, 0, sizeof(on));
  g.variant.Variant_SetUI4(&on, 1);
  g.context.Context_SetOps(note, KYX_CONTEXT_OP_ONE_WAY, &on);
  if (!g.object.ChannelObj_Invoke(instance->echo, note, NULL, NULL)) {
    g.object.ChannelObj_DestroyContext(note);
  }
}

static void OnAskedDone(void* userData, uint32_t contextId, KYXRPC_ChannelCtx* reply) {
  (void)userData;
  (void)contextId;
  printf("sample: request \"asked\" answered, code %u\n", g.context.Context_GetReturnCode(reply));
  fflush(stdout);
}

static void OnAskedAbort(void* userData, uint32_t contextId, KYX_BOOL flag, uint32_t error) {
  (void)userData;
  (void)contextId;
  (void)flag;
  printf("sample: request \"asked\" aborted, error 0x%08X\n", error);
  fflush(stdout);
}

static void Ask(SampleInstance* instance) {
  static const KYXRPC_RequestCallback kAsked = {1, OnAskedDone, OnAskedAbort};
  KYXRPC_ChannelCtx* question = NULL;
  if (!g.object.ChannelObj_CreateContext(instance->echo, &question)) return;
  g.context.Context_SetNamedCommand(question, "asked");
  if (!g.object.ChannelObj_Invoke(instance->echo, question, &kAsked, NULL)) {
    g.object.ChannelObj_DestroyContext(question);
  }
}

static void OnEchoInvoke(void* userData, KYXRPC_ChannelCtx* context, KYXRPC_ChannelObj* object) {
  SampleInstance* instance = (SampleInstance*)userData;
  (void)object;
  char command[32];
  if (!g.context.Context_GetNamedCommand(context, command, (int32_t)sizeof(command))) {
    command[0] = '\0';
  }
  uint32_t count = g.context.Context_GetParamCount(context);
  if (strcmp(command, "echo") == 0) {
    for (uint32_t i = 0; i < count; ++i) {
      _KYX_RPC_VARIANT v;
      memset(&v, 0, sizeof(v));
      if (g.context.Context_GetParam(context, (int32_t)i, &v)) {
        g.context.Context_AppendReturnVal(context, &v);
      }
      g.variant.Variant_Clear(&v);
    }
    g.context.Context_SetReturnCode(context, 0);
  } else if (strcmp(command, "add") == 0) {
    uint64_t sum = 0; /* unsigned: wraps instead of overflowing */
    uint32_t code = 0;
    for (uint32_t i = 0; i < count; ++i) {
      _KYX_RPC_VARIANT v;
      int64_t n = 0;
      memset(&v, 0, sizeof(v));
      if (g.context.Context_GetParam(context, (int32_t)i, &v) && IsInteger(&v, &n)) {
        sum += (uint64_t)n;
      } else {
        code = 1;
      }
      g.variant.Variant_Clear(&v);
    }
    _KYX_RPC_VARIANT result;
    memset(&result, 0, sizeof(result));
    g.variant.Variant_SetI8(&result, (int64_t)sum);
    if (code == 0) g.context.Context_AppendReturnVal(context, &result);
    g.context.Context_SetReturnCode(context, code);
  } else if (strcmp(command, "notify") == 0) {
    Notify(instance, context);
    g.context.Context_SetReturnCode(context, 0);
  } else if (strcmp(command, "ask") == 0) {
    Ask(instance);
    g.context.Context_SetReturnCode(context, 0);
  } else {
    g.context.Context_SetReturnCode(context, 2);
  }
}

enum {
  kBulkStart = 1,
  kBulkPut = 2,
  kBulkDone = 3,
  kBulkBlob = 4,
  kBulkStream = 5,
  kBulkSwitch = 6,
  kBulkHold = 7,
  kBulkSink = 8,
  kBulkCount = 9,
  kBulkPlain = 10
};

static void SetU4(_KYX_RPC_VARIANT* v, uint32_t n) {
  memset(v, 0, sizeof(*v));
  g.variant.Variant_SetUI4(v, n);
}

/* Sends the blob back to the peer's Bulk as a one-way request `command`. */
static void SendBlobBack(SampleInstance* instance, uint32_t command, const _KYX_RPC_VARIANT* blob) {
  KYXRPC_ChannelCtx* back = NULL;
  if (!g.object.ChannelObj_CreateContext(instance->bulk, &back)) return;
  g.context.Context_SetCommand(back, command);
  g.context.Context_AppendParam(back, blob);
  _KYX_RPC_VARIANT on;
  SetU4(&on, 1);
  g.context.Context_SetOps(back, KYX_CONTEXT_OP_ONE_WAY, &on);
  if (!g.object.ChannelObj_Invoke(instance->bulk, back, NULL, NULL)) {
    g.object.ChannelObj_DestroyContext(back);
  }
}

/* --- Raw stream data on Bulk's switched socket ------------------------- */

static int SendAll(int fd, struct iovec* parts, int count) {
  struct msghdr message;
  memset(&message, 0, sizeof(message));
  message.msg_iov = parts;
  message.msg_iovlen = (size_t)count;
  for (;;) {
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

/* One one-way message in the side channel's framing around `payload`. */
static int SendRaw(int32_t socket, uint32_t command, const RpcBlob* payload) {
  uint8_t header[256], tail[256];
  uint32_t headerSize = 0, tailSize = 0, requestId = 0;
  if (!g.stream.StreamData_GetHeaderTailSize(socket, payload->size, &headerSize, &tailSize) ||
      headerSize > sizeof(header) || tailSize > sizeof(tail) ||
      !g.stream.StreamData_GetHeaderTail(socket, &requestId, command, payload, header,
                                         (int32_t)headerSize, tail, (int32_t)tailSize)) {
    return 0;
  }
  struct iovec parts[3] = {{header, headerSize}, {payload->data, payload->size}, {tail, tailSize}};
  return SendAll(socket, parts, 3);
}

/* Echoes every raw message back raw until the peer closes the socket (or
 * the instance ends and shuts it down). */
static void* EchoRaw(void* userData) {
  SampleInstance* instance = (SampleInstance*)userData;
  const int32_t socket = instance->rawSocket;
  uint8_t* buffer = NULL;
  uint32_t capacity = 0, echoed = 0, wrong = 0;
  uint8_t word[4] = {0, 0, 0, 0};
  RpcBlob answer = {sizeof(word), word};
  uint32_t sunk = 0;
  int ok = SendRaw(socket, kBulkSwitch, &answer);
  while (ok) {
    uint32_t minimal = g.stream.StreamData_GetMinimalSize(socket);
    if (minimal == 0) break;
    if (capacity < minimal) {
      uint8_t* grown = (uint8_t*)realloc(buffer, minimal);
      if (grown == NULL) break;
      buffer = grown;
      capacity = minimal;
    }
    if (!ReadAll(socket, buffer, minimal)) break; /* the peer is done */
    uint32_t total = g.stream.StreamData_GetSize(socket, buffer);
    if (total < minimal || total > (80u << 20)) break;
    if (capacity < total) {
      uint8_t* grown = (uint8_t*)realloc(buffer, total);
      if (grown == NULL) break;
      buffer = grown;
      capacity = total;
    }
    if (!ReadAll(socket, buffer + minimal, total - minimal)) break;
    uint32_t requestId = 0, type = 0, command = 0;
    uint8_t transformed = 0;
    RpcBlob payload = {0, NULL};
    if (!g.stream.StreamData_GetInfo2(socket, buffer, &requestId, &type, &command, &transformed,
                                      &payload) ||
        type != KYX_STREAM_TYPE_ONE_WAY ||
        (command != kBulkStream && command != kBulkSink && command != kBulkCount)) {
      ++wrong;
      break;
    }
    if (command == kBulkSink) {
      ++sunk;
    } else if (command == kBulkCount) {
      word[0] = (uint8_t)(sunk >> 24);
      word[1] = (uint8_t)(sunk >> 16);
      word[2] = (uint8_t)(sunk >> 8);
      word[3] = (uint8_t)sunk;
      if (!SendRaw(socket, kBulkCount, &answer)) break;
    } else {
      if (!SendRaw(socket, kBulkStream, &payload)) break;
      ++echoed;
    }
  }
  free(buffer);
  printf("sample: Bulk echoed %u raw stream-data messages%s\n", echoed,
         wrong ? ", then one it could not read" : "");
  if (sunk > 0) printf("sample: Bulk sank %u raw stream-data messages\n", sunk);
  fflush(stdout);
  return NULL;
}

/* Command 10: plain length-prefixed messages on a loopback connection. */
static void* ReadPlain(void* userData) {
  SampleInstance* instance = (SampleInstance*)userData;
  const int fd = instance->plainSocket;
  size_t capacity = 1 << 16;
  uint8_t* buffer = (uint8_t*)malloc(capacity);
  uint32_t messages = 0;
  while (buffer != NULL) {
    uint8_t length[4];
    if (!ReadAll(fd, length, sizeof(length))) break;
    uint32_t size = (uint32_t)length[0] << 24 | (uint32_t)length[1] << 16 |
                    (uint32_t)length[2] << 8 | length[3];
    if (size == 0) {
      uint8_t count[4] = {(uint8_t)(messages >> 24), (uint8_t)(messages >> 16),
                          (uint8_t)(messages >> 8), (uint8_t)messages};
      struct iovec part = {count, sizeof(count)};
      if (!SendAll(fd, &part, 1)) break;
      continue;
    }
    if (size > (64u << 20)) break;
    if (size > capacity) {
      uint8_t* grown = (uint8_t*)realloc(buffer, size);
      if (grown == NULL) break;
      buffer = grown;
      capacity = size;
    }
    if (!ReadAll(fd, buffer, size)) break;
    ++messages;
  }
  free(buffer);
  printf("sample: Bulk read %u plain TCP messages\n", messages);
  fflush(stdout);
  return NULL;
}

static int StartPlain(SampleInstance* instance, uint32_t port) {
  if (instance->plainSocket >= 0 || port == 0 || port > 65535) return 0;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  if (connect(fd, (struct sockaddr*)&to, sizeof(to)) != 0) {
    close(fd);
    return 0;
  }
  instance->plainSocket = fd;
  instance->plainReading = pthread_create(&instance->plainThread, NULL, ReadPlain, instance) == 0;
  return instance->plainReading;
}

static void DescribeAddress(int fd, int peer, char* out, size_t size) {
  struct sockaddr_in address;
  socklen_t length = sizeof(address);
  char host[INET_ADDRSTRLEN] = "?";
  memset(&address, 0, sizeof(address));
  int got = peer ? getpeername(fd, (struct sockaddr*)&address, &length)
                 : getsockname(fd, (struct sockaddr*)&address, &length);
  if (got == 0 && address.sin_family == AF_INET) {
    inet_ntop(AF_INET, &address.sin_addr, host, sizeof(host));
  }
  snprintf(out, size, "%s:%d", host, got == 0 ? ntohs(address.sin_port) : 0);
}

/* In Bulk's own callback: the channel tears its queues down, this one once
 * its dispatch has returned. */
static void SwitchBulk(SampleInstance* instance) {
  uint32_t socket = 0xFFFFFFFFu;
  KYX_BOOL switched = instance->rawSocket < 0 &&
                      g.channel.Channel_SwitchToStreamDataMode("Bulk", instance->channel, &socket);
  if (!switched || socket == 0xFFFFFFFFu) {
    printf("sample: Bulk could not switch to stream data\n");
    fflush(stdout);
    return;
  }
  instance->rawSocket = (int32_t)socket;
  char local[64], peer[64];
  DescribeAddress((int)socket, 0, local, sizeof(local));
  DescribeAddress((int)socket, 1, peer, sizeof(peer));
  printf("sample: Bulk switched to stream data, socket %s -> %s\n", local, peer);
  fflush(stdout);
  /* The service drove it without blocking; the echo thread blocks. */
  int flags = fcntl((int)socket, F_GETFL);
  if (flags >= 0) fcntl((int)socket, F_SETFL, flags & ~O_NONBLOCK);
  instance->echoing = pthread_create(&instance->echoThread, NULL, EchoRaw, instance) == 0;
}

static void OnBulkInvoke(void* userData, KYXRPC_ChannelCtx* context, KYXRPC_ChannelObj* object) {
  SampleInstance* instance = (SampleInstance*)userData;
  uint32_t command = g.context.Context_GetCommand(context);
  _KYX_RPC_VARIANT v;
  memset(&v, 0, sizeof(v));
  if (command == kBulkStart) {
    uint32_t type = 0;
    if (g.context.Context_GetParam(context, 0, &v) && v.type == KYX_VT_UI4) type = v.value.ui4;
    g.variant.Variant_Clear(&v);
    /* The answer must leave on the main channel, before the object's
     * traffic moves: defer it, ask, then send it. */
    _KYX_RPC_VARIANT on;
    SetU4(&on, 1);
    g.context.Context_SetOps(context, KYX_CONTEXT_OP_DEFER_REPLY, &on);
    KYX_BOOL available = g.object.Channel_IsSideChannelAvailable(type);
    KYX_BOOL asked = g.object.ChannelObj_RequestSideChannel(object, type, NULL);
    printf("sample: Bulk asked for side channel type %u (available here: %s): %s\n", type,
           available ? "yes" : "no", asked ? "pending" : "refused");
    fflush(stdout);
    g.context.Context_SetReturnCode(context, asked ? 0 : 1);
    g.context.Context_SetOps(context, KYX_CONTEXT_OP_SEND_DEFERRED, &on);
  } else if (command == kBulkPut) {
    uint32_t size = 0;
    if (g.context.Context_GetParam(context, 0, &v) && v.type == KYX_VT_BLOB) {
      size = v.value.blob.size;
      ++instance->blobs;
      instance->bytes += size;
      SendBlobBack(instance, kBulkBlob, &v);
    }
    g.variant.Variant_Clear(&v);
    _KYX_RPC_VARIANT r;
    SetU4(&r, instance->blobs);
    g.context.Context_AppendReturnVal(context, &r);
    SetU4(&r, size);
    g.context.Context_AppendReturnVal(context, &r);
    g.context.Context_SetReturnCode(context, size > 0 ? 0 : 1);
  } else if (command == kBulkStream) {
    /* A one-way message the peer wrote raw on the switched socket. */
    if (g.context.Context_GetParam(context, 0, &v) && v.type == KYX_VT_BLOB) {
      ++instance->streamMessages;
      SendBlobBack(instance, kBulkStream, &v);
    }
    g.variant.Variant_Clear(&v);
  } else if (command == kBulkSwitch) {
    SwitchBulk(instance);
  } else if (command == kBulkSink) {
    if (g.context.Context_GetParam(context, 0, &v) && v.type == KYX_VT_BLOB) ++instance->sunk;
    g.variant.Variant_Clear(&v);
  } else if (command == kBulkCount) {
    _KYX_RPC_VARIANT r;
    SetU4(&r, instance->sunk);
    g.context.Context_AppendReturnVal(context, &r);
    g.context.Context_SetReturnCode(context, 0);
  } else if (command == kBulkPlain) {
    uint32_t port = 0;
    if (g.context.Context_GetParam(context, 0, &v) && v.type == KYX_VT_UI4) port = v.value.ui4;
    g.variant.Variant_Clear(&v);
    g.context.Context_SetReturnCode(context, StartPlain(instance, port) ? 0 : 1);
  } else if (command == kBulkHold) {
    _KYX_RPC_VARIANT on;
    SetU4(&on, 1);
    g.context.Context_SetOps(context, KYX_CONTEXT_OP_DEFER_REPLY, &on);
  } else if (command == kBulkDone) {
    _KYX_RPC_VARIANT r;
    SetU4(&r, instance->blobs);
    g.context.Context_AppendReturnVal(context, &r);
    memset(&r, 0, sizeof(r));
    g.variant.Variant_SetUI8(&r, instance->bytes);
    g.context.Context_AppendReturnVal(context, &r);
    g.context.Context_SetReturnCode(context, 0);
    printf("sample: Bulk received %u blobs, %llu bytes, and sent them back\n", instance->blobs,
           (unsigned long long)instance->bytes);
    fflush(stdout);
  } else {
    g.context.Context_SetReturnCode(context, 2);
  }
}

static void OnBulkState(void* userData, KYXRPC_ChannelObj* object) {
  SampleInstance* instance = (SampleInstance*)userData;
  int32_t state = g.object.ChannelObj_GetObjectState(object);
  int32_t before = instance->bulkState;
  instance->bulkState = state;
  const char* what = NULL;
  if (state == KYX_OBJECT_STATE_SIDECHANNEL_CONNECTED) what = "connected";
  if (state == KYX_OBJECT_STATE_DISCONNECTED &&
      (before == KYX_OBJECT_STATE_SIDECHANNEL_PENDING ||
       before == KYX_OBJECT_STATE_SIDECHANNEL_CONNECTED)) {
    what = "lost";
  }
  if (what != NULL) {
    printf("sample: Bulk side channel %s\n", what);
    fflush(stdout);
  }
}

SAMPLE_EXPORT KYX_BOOL KYXService_PluginInit(const KYXService_QueryInterfaceInfo* info) {
  static const GUID kChannel = IID_KYXService_ChannelInterface_V2;
  static const GUID kObject = IID_KYXRPC_ChannelObjectInterface_V2;
  static const GUID kContext = IID_KYXRPC_ChannelContextInterface_V2;
  static const GUID kVariant = IID_KYXRPC_VariantInterface_V1;
  static const GUID kStream = IID_KYXRPC_StreamDataInterface_V2;
  if (info == NULL || info->QueryInterface == NULL) return KYX_FALSE;
  if (!info->QueryInterface(&kChannel, &g.channel) || !info->QueryInterface(&kObject, &g.object) ||
      !info->QueryInterface(&kContext, &g.context) ||
      !info->QueryInterface(&kVariant, &g.variant) || !info->QueryInterface(&kStream, &g.stream)) {
    return KYX_FALSE;
  }
  g.ready = 1;
  return KYX_TRUE;
}

SAMPLE_EXPORT KYX_BOOL KYXService_PluginExit(void) {
  g.ready = 0;
  return KYX_TRUE;
}

SAMPLE_EXPORT KYX_BOOL KYXService_PluginGetTokenName(char* buffer, uint32_t size) {
  if (buffer == NULL || size < sizeof(kToken)) return KYX_FALSE;
  memcpy(buffer, kToken, sizeof(kToken));
  return KYX_TRUE;
}

SAMPLE_EXPORT KYX_BOOL KYXService_PluginCreateInstance(KYXService_Channel* channel,
                                                       void** instance) {
  if (instance == NULL || !g.ready) return KYX_FALSE;
  SampleInstance* self = (SampleInstance*)calloc(1, sizeof(SampleInstance));
  if (self == NULL) return KYX_FALSE;
  self->channel = channel;
  self->rawSocket = -1;
  self->plainSocket = -1;
  /* The service made this thread the channel's dispatcher: the object
   * belongs to it and its requests arrive here. */
  _KYXRPC_ObjectNotifySink sink;
  memset(&sink, 0, sizeof(sink));
  sink.version = 1;
  sink.invoke = OnEchoInvoke;
  /* Open the channel first: an object announces itself to the peer on the
   * open channel (what is announced before the open is not sent). */
  g.channel.Channel_Connect();
  g.object.Channel_CreateChannelObject("Echo", &sink, self, 0, &self->echo);
  _KYXRPC_ObjectNotifySink bulkSink;
  memset(&bulkSink, 0, sizeof(bulkSink));
  bulkSink.version = 1;
  bulkSink.invoke = OnBulkInvoke;
  bulkSink.state = OnBulkState;
  /* The agent names the side channel later: Bulk offers RUVO wherever the
   * session carries it (a Flurn session), and a RUVO request goes on as
   * PCoIP with an agent whose Bulk does not offer it. */
  g.object.Channel_CreateChannelObject(
      "Bulk", &bulkSink, self,
      g.channel.Channel_GetSessionType() == KYX_SESSION_TYPE_FLURN ? KYX_OBJECT_OPTION_RUVO : 0,
      &self->bulk);
  *instance = self;
  return KYX_TRUE;
}

SAMPLE_EXPORT KYX_BOOL KYXService_PluginDestroyInstance(void* instance) {
  SampleInstance* self = (SampleInstance*)instance;
  if (self == NULL) return KYX_FALSE;
  if (self->echoing) {
    /* The socket stays the service's to close, with the channel. */
    shutdown(self->rawSocket, SHUT_RDWR);
    pthread_join(self->echoThread, NULL);
  }
  if (self->plainSocket >= 0) {
    shutdown(self->plainSocket, SHUT_RDWR);
    if (self->plainReading) pthread_join(self->plainThread, NULL);
    close(self->plainSocket);
  }
  if (self->bulk != NULL) g.object.Channel_DestroyChannelObject(self->bulk);
  if (self->echo != NULL) g.object.Channel_DestroyChannelObject(self->echo);
  if (self->streamMessages > 0) {
    printf("sample: Bulk echoed %u stream-data messages\n", self->streamMessages);
  }
  free(self);
  /* On the host's standard output, which loses nothing: a busy log can drop
   * lines, and tests wait for the end of an instance. */
  printf("sample: instance destroyed\n");
  fflush(stdout);
  return KYX_TRUE;
}
