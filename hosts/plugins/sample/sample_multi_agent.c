/* The sample multi-session agent: one process serving every PCoIP and Flurn
 * session of its Windows session, each through a server of its own.
 *
 * It starts the multi-session road with token "Sample"
 * (KYXService_MultiServerInit for the caller's own Windows session),
 * registers its server callbacks through the server table and, on each
 * server's main thread as the server starts, connects the server's channel,
 * pairs its "Echo" object with the sample plugin's in that session and makes
 * a few calls. A Flurn server also reads its session's serialized id, checks
 * it with Server_IsUniqueSerializedIdOwner (its own id and the other Flurn
 * servers' ids) and joins the message channel "chat", answering every
 * message to the member that sent it. Everything goes through the function
 * tables of the query interface.
 *
 *   kyx-sample-multiagent [--calls N] [--timeout SECONDS]
 *
 * Standard input is only read for its end: then the agent ends the road
 * with KYXService_MultiServerExit and prints what it served. Every line it
 * prints starts with "multiagent: "; servers are numbered 1, 2, ... in the
 * order they connected (the line of the connection gives the handle).
 * Text from a chat member is printed with every byte outside printable
 * ASCII (and the quote and backslash) escaped.
 *
 * Exit codes: 0 done; 1 a bad command line; 2 the service refused to start;
 * 4 a server's calls failed or gave a wrong answer, a serialized id did not
 * check out, or the exit failed.
 */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kyxService.h"

static struct {
  KYXService_ChannelInterface_V3 channel;
  KYXRPC_ChannelObjectInterface_V2 object;
  KYXRPC_ChannelContextInterface_V2 context;
  KYXRPC_VariantInterface_V1 variant;
  KYXService_ServerInterface_V1 server;
  int calls;
  double timeout;
} g;

/* What the agent knows of each server, kept until the end for the summary.
 * Guarded by gLock: the callbacks of different servers run on different
 * threads. */
enum { kMaxServers = 64, kIdSize = 256 };

typedef struct Server {
  uint64_t handle;
  int number; /* 1, 2, ... in the order the servers connected: its name here */
  uint32_t protocol;
  int started;
  int stopped;
  int callsRight; /* 1 when every call was answered right */
  int failed;     /* 1 when something that must work did not */
  char serializedId[kIdSize];
  uint64_t chat; /* the message channel's handle once open */
  int chatAnswered;
} Server;

static pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
static Server gServers[kMaxServers];
static int gServerCount;
static int gDropped; /* servers beyond kMaxServers, not served */

static double NowSeconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* One whole line, never mixed with another thread's. */
static void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  flockfile(stdout);
  fputs("multiagent: ", stdout);
  vfprintf(stdout, format, args);
  fputc('\n', stdout);
  fflush(stdout);
  funlockfile(stdout);
  va_end(args);
}

/* The record of a server, made on first sight; null when the table is
 * full. Called with gLock held. */
static Server* FindServerLocked(uint64_t handle, int create) {
  for (int i = 0; i < gServerCount; ++i) {
    if (gServers[i].handle == handle) return &gServers[i];
  }
  if (!create) return NULL;
  if (gServerCount == kMaxServers) {
    ++gDropped;
    return NULL;
  }
  Server* s = &gServers[gServerCount++];
  memset(s, 0, sizeof(*s));
  s->handle = handle;
  s->number = gServerCount;
  return s;
}

/* A server's number, 0 for one never seen. */
static int NumberOf(uint64_t handle) {
  pthread_mutex_lock(&gLock);
  Server* s = FindServerLocked(handle, 0);
  int number = s != NULL ? s->number : 0;
  pthread_mutex_unlock(&gLock);
  return number;
}

/* Bytes from a peer as a quoted text: printable ASCII as it is, everything
 * else escaped, cut at `size` output bytes. */
static void Quote(const void* data, uint64_t length, char* out, size_t size) {
  const unsigned char* bytes = (const unsigned char*)data;
  size_t used = 0;
  out[used++] = '"';
  for (uint64_t i = 0; i < length && used + 6 < size; ++i) {
    unsigned char c = bytes[i];
    if (c == '"' || c == '\\') {
      out[used++] = '\\';
      out[used++] = (char)c;
    } else if (c >= 0x20 && c < 0x7f) {
      out[used++] = (char)c;
    } else {
      used += (size_t)snprintf(out + used, size - used, "\\x%02x", c);
    }
  }
  out[used++] = '"';
  out[used] = '\0';
}

/* --- Echo calls on a server's main thread --------------------------------- */

typedef struct Call {
  int done;
  int aborted;
  uint32_t code;
  uint32_t count;
  _KYX_RPC_VARIANT value;
} Call;

static void OnDone(void* userData, uint32_t contextId, KYXRPC_ChannelCtx* reply) {
  Call* call = (Call*)userData;
  (void)contextId;
  call->code = g.context.Context_GetReturnCode(reply);
  call->count = g.context.Context_GetReturnValCount(reply);
  if (call->count > 0) g.context.Context_GetReturnVal(reply, 0, &call->value);
  call->done = 1;
}

static void OnAbort(void* userData, uint32_t contextId, KYX_BOOL flag, uint32_t error) {
  Call* call = (Call*)userData;
  (void)contextId;
  (void)flag;
  call->code = error;
  call->aborted = 1;
}

static void OnInvoke(void* userData, KYXRPC_ChannelCtx* context, KYXRPC_ChannelObj* object) {
  (void)userData;
  (void)context;
  (void)object;
}

static void OnState(void* userData, KYXRPC_ChannelObj* object) {
  (void)userData;
  (void)object;
}

/* Sends `command` with `params` and pumps this server's queue until the
 * reply; 1 when it was answered. */
static int Invoke(KYXRPC_ChannelObj* echo, const char* command, const _KYX_RPC_VARIANT* params,
                  int count, Call* call) {
  static const KYXRPC_RequestCallback kCallback = {1, OnDone, OnAbort};
  KYXRPC_ChannelCtx* context = NULL;
  memset(call, 0, sizeof(*call));
  if (!g.object.ChannelObj_CreateContext(echo, &context)) return 0;
  g.context.Context_SetNamedCommand(context, command);
  for (int i = 0; i < count; ++i) g.context.Context_AppendParam(context, &params[i]);
  if (!g.object.ChannelObj_Invoke(echo, context, &kCallback, call)) {
    g.object.ChannelObj_DestroyContext(context);
    return 0;
  }
  double end = NowSeconds() + g.timeout;
  while (!call->done && !call->aborted && NowSeconds() < end) g.channel.Channel_TimedPoll(10);
  return call->done;
}

/* The channel comes up in the background once the server runs: connect
 * again until it is there, as after any close. */
static int ConnectChannel(void) {
  double end = NowSeconds() + g.timeout;
  for (;;) {
    int32_t state = g.channel.Channel_GetChannelState();
    if (state == KYX_STATE_CONNECTED) return 1;
    if (NowSeconds() > end) return 0;
    if (state != KYX_STATE_PENDING) g.channel.Channel_Connect();
    g.channel.Channel_TimedPoll(10);
  }
}

/* Echo's calls on this server: 1 when every one was answered right. */
static int EchoCalls(uint64_t server) {
  if (!ConnectChannel()) {
    Say("server %d: the channel did not connect", NumberOf(server));
    return 0;
  }
  Say("server %d: channel connected", NumberOf(server));
  _KYXRPC_ObjectNotifySink sink = {1, OnInvoke, OnState};
  KYXRPC_ChannelObj* echo = NULL;
  if (!g.object.Channel_CreateChannelObject("Echo", &sink, NULL, 0, &echo)) {
    Say("server %d: cannot create the Echo object", NumberOf(server));
    return 0;
  }
  int right = 0;
  double end = NowSeconds() + g.timeout;
  while (g.object.ChannelObj_GetObjectState(echo) != KYX_OBJECT_STATE_CONNECTED &&
         NowSeconds() < end) {
    g.channel.Channel_TimedPoll(10);
  }
  if (g.object.ChannelObj_GetObjectState(echo) != KYX_OBJECT_STATE_CONNECTED) {
    Say("server %d: the plugin's Echo object did not appear", NumberOf(server));
  } else {
    Say("server %d: object \"Echo\" created here and by the plugin: paired", NumberOf(server));
    char greeting[64];
    snprintf(greeting, sizeof(greeting), "hello from server %d", NumberOf(server));
    _KYX_RPC_VARIANT p[2];
    Call call;
    memset(p, 0, sizeof(p));
    g.variant.Variant_SetString(&p[0], greeting);
    int ok = Invoke(echo, "echo", p, 1, &call);
    int good = ok && call.code == 0 && call.count == 1 && call.value.type == KYX_VT_STRING &&
               call.value.value.str != NULL && strcmp(call.value.value.str, greeting) == 0;
    Say("server %d: call echo(\"%s\") -> code %u, [\"%s\"]", NumberOf(server), greeting, call.code,
        call.value.type == KYX_VT_STRING && call.value.value.str ? call.value.value.str : "");
    g.variant.Variant_Clear(&call.value);
    g.variant.Variant_Clear(&p[0]);

    int sums = 0;
    for (int i = 0; good && i < g.calls; ++i) {
      g.variant.Variant_SetI4(&p[0], i);
      g.variant.Variant_SetI8(&p[1], 1000);
      if (Invoke(echo, "add", p, 2, &call) && call.code == 0 && call.count == 1 &&
          call.value.type == KYX_VT_I8 && call.value.value.i8 == 1000 + i) {
        ++sums;
      }
      g.variant.Variant_Clear(&call.value);
    }
    Say("server %d: %d of %d calls add(i, 1000) answered right", NumberOf(server), sums, g.calls);
    right = good && sums == g.calls;
  }
  g.object.Channel_DestroyChannelObject(echo);
  return right;
}

/* --- The serialized id of a Flurn server ---------------------------------- */

/* Reads and checks the server's id; 1 when everything checked out. */
static int CheckSerializedId(Server* self) {
  char id[kIdSize];
  uint64_t server = self->handle;
  uint32_t size = g.server.Server_GetUniqueSerializedIdSize(server);
  if (size == 0 || size > sizeof(id) ||
      !g.server.Server_GetUniqueSerializedId(server, (int32_t)sizeof(id), id)) {
    Say("server %d: no serialized id (size %u)", NumberOf(server), size);
    return 0;
  }
  char shown[2 * kIdSize];
  Quote(id, strlen(id), shown, sizeof(shown));
  KYX_BOOL own = g.server.Server_IsUniqueSerializedIdOwner(server, id);
  Say("server %d: serialized id %s (size %u), owner of it: %s", NumberOf(server), shown, size,
      own ? "yes" : "no");
  int good = own && size == strlen(id) + 1;

  /* The ids of the other Flurn servers seen so far are not this one's. */
  Server others[kMaxServers];
  int count = 0;
  pthread_mutex_lock(&gLock);
  memcpy(self->serializedId, id, sizeof(id));
  for (int i = 0; i < gServerCount; ++i) {
    if (gServers[i].handle != server && gServers[i].serializedId[0] != '\0') {
      others[count++] = gServers[i];
    }
  }
  pthread_mutex_unlock(&gLock);
  for (int i = 0; i < count; ++i) {
    KYX_BOOL foreign = g.server.Server_IsUniqueSerializedIdOwner(server, others[i].serializedId);
    Say("server %d: owner of server %d's serialized id: %s", NumberOf(server), others[i].number,
        foreign ? "yes" : "no");
    if (foreign) good = 0;
  }
  return good;
}

/* --- The message channel "chat" ------------------------------------------- */

static void OnChatOpened(uint64_t userData, uint64_t msgChannel) {
  uint64_t server = userData;
  pthread_mutex_lock(&gLock);
  Server* s = FindServerLocked(server, 0);
  if (s != NULL) s->chat = msgChannel;
  pthread_mutex_unlock(&gLock);
  Say("server %d: message channel \"chat\" open, handle 0x%llx", NumberOf(server),
      (unsigned long long)msgChannel);
}

static void OnChatData(uint64_t userData, uint64_t source, uint64_t destination, const void* data,
                       uint64_t size) {
  uint64_t server = userData;
  pthread_mutex_lock(&gLock);
  Server* s = FindServerLocked(server, 0);
  uint64_t chat = s != NULL ? s->chat : 0;
  pthread_mutex_unlock(&gLock);

  _KYXService_MsgChannelInfo info;
  memset(&info, 0, sizeof(info));
  char who[600];
  if (g.server.Server_GetMsgChannelInfo(server, source, &info)) {
    char token[2 * KYX_MSG_CHANNEL_TEXT];
    Quote(info.token, strlen(info.token), token, sizeof(token));
    snprintf(who, sizeof(who), "pid %u, token %s", info.processId, token);
  } else {
    snprintf(who, sizeof(who), "no information");
  }
  char text[512];
  Quote(data, size, text, sizeof(text));
  Say("server %d: chat message from member 0x%llx (%s) to %s: %s", NumberOf(server),
      (unsigned long long)source, who,
      destination == KYX_MSG_CHANNEL_ALL_MEMBERS ? "everybody" : "this server", text);
  if (chat == 0) return;

  /* The answer quotes at most 200 bytes of the message back. */
  char answer[256];
  uint64_t quoted = size < 200 ? size : 200;
  int head = snprintf(answer, sizeof(answer), "server %d heard: ", NumberOf(server));
  memcpy(answer + head, data, (size_t)quoted);
  uint32_t length = (uint32_t)head + (uint32_t)quoted;
  KYX_BOOL sent = g.server.Server_SendMsgToGroup(chat, source, answer, length);
  char shown[512];
  Quote(answer, length, shown, sizeof(shown));
  Say("server %d: chat answer to member 0x%llx: %s -> %d", NumberOf(server),
      (unsigned long long)source, shown, sent);
  if (sent) {
    pthread_mutex_lock(&gLock);
    s = FindServerLocked(server, 0);
    if (s != NULL) ++s->chatAnswered;
    pthread_mutex_unlock(&gLock);
  }
}

static const _KYXService_MsgChannelSink kChatSink = {NULL, OnChatOpened, NULL, OnChatData};

/* --- The server callbacks -------------------------------------------------- */

static KYX_BOOL OnServerConnected(uint64_t userData, uint32_t protocol, uint64_t server) {
  (void)userData;
  pthread_mutex_lock(&gLock);
  Server* s = FindServerLocked(server, 1);
  if (s != NULL) s->protocol = protocol;
  pthread_mutex_unlock(&gLock);
  if (s == NULL) {
    Say("server 0x%llx connected: more than %d servers, not served", (unsigned long long)server,
        kMaxServers);
    return KYX_FALSE;
  }
  Say("server %d connected: %s session, handle 0x%llx", NumberOf(server),
      protocol == KYX_SERVER_PROTOCOL_FLURN ? "Flurn" : "PCoIP", (unsigned long long)server);
  return KYX_TRUE;
}

/* The server's work, before its loop takes over its thread (the loop then
 * delivers the chat's messages). */
static void OnServerThreadStarted(uint64_t userData, uint64_t server, void** instanceData) {
  (void)userData;
  (void)instanceData;
  pthread_mutex_lock(&gLock);
  Server* s = FindServerLocked(server, 0);
  uint32_t protocol = s != NULL ? s->protocol : 0;
  if (s != NULL) s->started = 1;
  pthread_mutex_unlock(&gLock);
  if (s == NULL) return;
  Say("server %d: thread started, channel %p", NumberOf(server),
      (void*)g.server.Server_GetChannel(server));

  int right = EchoCalls(server);
  int failed = !right;
  if (protocol == KYX_SERVER_PROTOCOL_FLURN) {
    if (!CheckSerializedId(s)) failed = 1;
    /* A JEX library without message channels refuses the open: the
     * server goes on without its chat. */
    KYX_BOOL asked = g.server.Server_OpenMsgChannel(server, server, "chat", &kChatSink);
    Say("server %d: Server_OpenMsgChannel(\"chat\") -> %d", NumberOf(server), asked);
  }
  pthread_mutex_lock(&gLock);
  s->callsRight = right;
  s->failed = failed;
  pthread_mutex_unlock(&gLock);
}

static void OnServerStopped(uint64_t userData, uint64_t server) {
  (void)userData;
  pthread_mutex_lock(&gLock);
  Server* s = FindServerLocked(server, 0);
  if (s != NULL) s->stopped = 1;
  pthread_mutex_unlock(&gLock);
  Say("server %d: stopped", NumberOf(server));
}

static void OnServerThreadExited(uint64_t userData, void* instanceData, uint64_t server) {
  (void)userData;
  (void)instanceData;
  Say("server %d: thread exited", NumberOf(server));
}

static const _KYXService_ServerNotifySink kSink = {NULL, OnServerConnected, OnServerStopped,
                                                   OnServerThreadStarted, OnServerThreadExited};

/* --- Command line ---------------------------------------------------------- */

static void PrintUsage(void) {
  fputs("usage: kyx-sample-multiagent [--calls N] [--timeout SECONDS]\n", stderr);
}

static int Usage(const char* format, const char* what) {
  fputs("kyx-sample-multiagent: ", stderr);
  fprintf(stderr, format, what);
  fputc('\n', stderr);
  PrintUsage();
  return 0;
}

static int ParseOptions(int argc, char** argv) {
  g.calls = 20;
  g.timeout = 30.0;
  for (int i = 1; i < argc; i += 2) {
    const char* option = argv[i];
    if (strncmp(option, "--", 2) != 0) return Usage("unexpected argument \"%s\"", option);
    if (strcmp(option, "--calls") != 0 && strcmp(option, "--timeout") != 0) {
      return Usage("unknown option \"%s\"", option);
    }
    if (i + 1 >= argc) return Usage("%s needs a value", option);
    const char* value = argv[i + 1];
    char* end = NULL;
    errno = 0;
    if (strcmp(option, "--calls") == 0) {
      long n = strtol(value, &end, 10);
      if (errno != 0 || end == value || *end != '\0' || n < 1 || n > 1000000) {
        return Usage("--calls takes a number from 1 to 1000000, not \"%s\"", value);
      }
      g.calls = (int)n;
    } else {
      g.timeout = strtod(value, &end);
      if (end == value || *end != '\0' || !(g.timeout > 0) || g.timeout > 86400) {
        return Usage("--timeout takes seconds (more than 0, at most 86400), not \"%s\"", value);
      }
    }
  }
  return 1;
}

int main(int argc, char** argv) {
  if (!ParseOptions(argc, argv)) return 1;

  KYXService_QueryInterfaceInfo qi;
  uint64_t multi = 0;
  memset(&qi, 0, sizeof(qi));
  if (!KYXService_MultiServerInit(0xFFFFFFFFu, "Sample", NULL, &qi, &multi)) {
    Say("KYXService_MultiServerInit(-1, \"Sample\") refused");
    return 2;
  }
  Say("KYXService_MultiServerInit(-1, \"Sample\") -> multi-server 0x%llx",
      (unsigned long long)multi);
  static const GUID kChannel = IID_KYXService_ChannelInterface_V3;
  static const GUID kObject = IID_KYXRPC_ChannelObjectInterface_V2;
  static const GUID kContext = IID_KYXRPC_ChannelContextInterface_V2;
  static const GUID kVariant = IID_KYXRPC_VariantInterface_V1;
  static const GUID kServer = IID_KYXService_ServerInterface_V1;
  if (!qi.QueryInterface(&kChannel, &g.channel) || !qi.QueryInterface(&kObject, &g.object) ||
      !qi.QueryInterface(&kContext, &g.context) || !qi.QueryInterface(&kVariant, &g.variant) ||
      !qi.QueryInterface(&kServer, &g.server)) {
    Say("the service lacks a table");
    KYXService_MultiServerExit(multi, NULL);
    return 2;
  }
  uint64_t sinkHandle = 0;
  KYX_BOOL registered = g.server.Server_RegisterServerNotifySink(0, &kSink, multi, &sinkHandle);
  Say("Server_RegisterServerNotifySink -> %d, sink 0x%llx", registered,
      (unsigned long long)sinkHandle);
  if (!registered) {
    KYXService_MultiServerExit(multi, NULL);
    return 2;
  }
  Say("serving; end of input ends the agent");

  char line[256];
  while (fgets(line, sizeof(line), stdin) != NULL) {
  }

  g.server.Server_UnregisterServerNotifySink(sinkHandle);
  KYX_BOOL exited = KYXService_MultiServerExit(multi, NULL);
  Say("end of input: KYXService_MultiServerExit -> %d", exited);

  int pcoip = 0, flurn = 0, right = 0, failed = 0, answered = 0, unfinished = 0;
  pthread_mutex_lock(&gLock);
  for (int i = 0; i < gServerCount; ++i) {
    const Server* s = &gServers[i];
    if (!s->started) continue;
    if (s->protocol == KYX_SERVER_PROTOCOL_FLURN) {
      ++flurn;
    } else {
      ++pcoip;
    }
    right += s->callsRight;
    failed += s->failed;
    answered += s->chatAnswered;
    unfinished += !s->stopped;
  }
  int dropped = gDropped;
  pthread_mutex_unlock(&gLock);
  Say("served %d servers (%d PCoIP, %d Flurn): calls right on %d, chat answers %d, "
      "not stopped %d, not served %d",
      pcoip + flurn, pcoip, flurn, right, answered, unfinished, dropped);
  return exited && failed == 0 && unfinished == 0 ? 0 : 4;
}
