/* A plain-C service library for jex-client, used by the JEX host's tests: it
 * exports JEX_Start and JEX_Stop as the service does.
 *
 * It listens for every channel ("*"): names beginning "echo" are accepted,
 * resumed and everything received is sent back; other names are rejected.
 * It reports on stdout, one line each ("test-plugin: ..."). */
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "hosts/jex/jex_api.h"

/* Filled by JEX_Start before the listener exists, so the callbacks can use its entries without a
   check. */
static JexApiTable g_table;
static JexListener* g_listener;
/* Held for a whole line, so that the prefix, text and newline of reports from different threads do
   not mix. */
static pthread_mutex_t g_out_mu = PTHREAD_MUTEX_INITIALIZER;

static void report(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  pthread_mutex_lock(&g_out_mu);
  fputs("test-plugin: ", stdout);
  vfprintf(stdout, fmt, args);
  fputc('\n', stdout);
  fflush(stdout);
  pthread_mutex_unlock(&g_out_mu);
  va_end(args);
}

/* An accepted channel stays paused until it is resumed, so without this call no data would reach
   on_receive. */
static void on_open(JexChannel* ch, int32_t status, uint64_t v1, uint64_t v2, void* client) {
  (void)v1;
  (void)v2;
  (void)client;
  report("open status=%d", status);
  if (status == 0) g_table.ResumeChannel(ch, 0, 0);
}

static void on_close(JexChannel* ch, int32_t value, void* client) {
  (void)ch;
  (void)client;
  report("close value=%d", value);
}

/* The last argument is the context given to Send, here the received buffer that was echoed. It
   goes back to the library whatever the status, so a failed send does not keep it. */
static void on_send_complete(JexChannel* ch, uint32_t status, uint64_t v1, uint64_t length,
                             uint64_t v2, void* buffer) {
  (void)status;
  (void)v1;
  (void)length;
  (void)v2;
  g_table.RecvComplete(ch, buffer);
}

/* Echoes without a copy: the received buffer is both the bytes to send and the send's context, so
   it must stay out until on_send_complete returns it. When Send refuses it, it is returned here
   instead. */
static void on_receive(JexChannel* ch, void* buffer, uint64_t length, uint64_t value,
                       void* client) {
  (void)value;
  (void)client;
  if (g_table.Send(ch, 0, 0, buffer, (uint32_t)length, buffer, NULL) != 0) {
    g_table.RecvComplete(ch, buffer);
  }
}

static const JexChannelCallbacks kChannel = {on_open, on_close, on_send_complete, NULL, on_receive};

static void on_connect(const char* name, JexConnection* connection, uint64_t hub, int32_t value,
                       uint32_t session, void* client) {
  (void)connection;
  (void)hub;
  (void)value;
  (void)client;
  report("connect %s session=%u", name, session);
}

static void on_disconnect(int32_t value, uint32_t session, void* client) {
  (void)value;
  (void)client;
  report("disconnect session=%u", session);
}

/* Compares the first four characters, case included: "echo" and "echo-2" are accepted, "Echo" is
   rejected. */
static void on_peer_open(const char* name, int32_t value, JexChannel* pending, uint32_t oc,
                         uint32_t flags, uint64_t r1, uint64_t r2, void* client) {
  (void)value;
  (void)oc;
  (void)flags;
  (void)r1;
  (void)r2;
  (void)client;
  if (strncmp(name, "echo", 4) != 0) {
    report("rejected %s rc=%d", name, g_table.RejectChannel(pending, 2, 0, 0));
    return;
  }
  JexChannel* out = NULL;
  report("accept %s rc=%d", name,
         g_table.AcceptChannel(pending, 0x100, &kChannel, 0, 0, NULL, &out));
}

static void on_listener_close(JexListener* listener, void* client) {
  (void)listener;
  (void)client;
  report("listener closed");
}

static const JexListenerCallbacks kListener = {on_connect, on_peer_open, on_listener_close,
                                               on_disconnect};

/* Returns 0 once the listener is active and 1 when the table or the listener cannot be had. The
   default visibility keeps the symbol exported in a build that hides symbols. */
__attribute__((visibility("default"))) int JEX_Start(const uint16_t* version, JexGetApiFn get_api) {
  memset(&g_table, 0, sizeof(g_table));
  /* The size and version are set after the clearing and before get_api, which receives the table
     with both in place. */
  g_table.size = JEX_API_TABLE_SIZE;
  g_table.version = 2;
  if (get_api == NULL || get_api((void*)version, &g_table) != 0) return 1;
  char args[256] = "(none)";
  uint32_t size = 0;
  static const char kKey[] = JEX_PLUGIN_ARGS_KEY;
  /* The first query has no buffer and asks for the size alone. The text is fetched when it leaves
     room for the terminator, so up to 255 bytes fit; otherwise the report keeps "(none)". */
  if (g_table.QueryInfo(JEX_QUERY_STRING, 0, kKey, sizeof(kKey) - 1, NULL, &size) == 0 &&
      size < sizeof(args)) {
    g_table.QueryInfo(JEX_QUERY_STRING, 0, kKey, sizeof(kKey) - 1, args, &size);
    args[size] = '\0';
  }
  AuxFlowInfo aux;
  memset(&aux, 0, sizeof(aux));
  int32_t which = JEX_AUX_FLOW_RUVO_KEY;
  uint32_t aux_size = sizeof(aux);
  /* A failure here does not stop the start; its status is reported instead. On success the key's
     size is printed, not its bytes. */
  int32_t rc = g_table.QueryInfo(JEX_QUERY_AUX_FLOW, 0, &which, sizeof(which), &aux, &aux_size);
  report("start version=%u.%u args=%s", version[0], version[1], args);
  if (rc == 0) {
    report("ruvo dest=%s port=%u key_size=%u algorithm=%s", aux.destination, aux.port, aux.key_size,
           aux.algorithm);
  } else {
    report("ruvo status=%d", rc);
  }
  /* Callbacks may follow activation, so this comes last, when the table is filled and the start
     has been reported. */
  if (g_table.CreateListener(0xFFFFFFFFu, "*", &kListener, NULL, &g_listener) != 0 ||
      g_table.ActivateListener(g_listener) != 0) {
    return 1;
  }
  return 0;
}

__attribute__((visibility("default"))) int JEX_Stop(void) {
  g_table.CloseListener(g_listener);
  report("stop");
  return 0;
}
