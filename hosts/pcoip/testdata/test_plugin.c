/* A plain-C vchan plugin for pcoip-client, used by the host's tests.
 *
 * It listens for every channel the agents open: names beginning "echo" are
 * accepted and everything received is sent back; names beginning "hold" are
 * accepted and what arrives is read and dropped; every other name is
 * rejected with PCOIP_VCHAN_REJECT_AUTO. It reports what happens on stdout,
 * one line each ("test-plugin: ..."), for the test to follow. */
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "hosts/pcoip/pcoip_vchan.h"

#define MAX_CHANNELS 64

struct channel {
  uint32_t handle;
  int echo;
  char name[32];
};

static pcoip_vchan_interface_t g_table;
static uint32_t g_connect_handle;
static pthread_mutex_t g_out_mu = PTHREAD_MUTEX_INITIALIZER;
/* The channel slots: filled on the callback thread, emptied there or by exit. */
static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static struct channel g_channels[MAX_CHANNELS];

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

/* Copies the slot of handle into *out; 0 when there is none. */
static int lookup(uint32_t handle, struct channel* out) {
  int found = 0;
  pthread_mutex_lock(&g_mu);
  for (int i = 0; i < MAX_CHANNELS; ++i) {
    if (g_channels[i].handle == handle) {
      *out = g_channels[i];
      found = 1;
      break;
    }
  }
  pthread_mutex_unlock(&g_mu);
  return found;
}

static void forget(uint32_t handle) {
  pthread_mutex_lock(&g_mu);
  for (int i = 0; i < MAX_CHANNELS; ++i) {
    if (g_channels[i].handle == handle) g_channels[i].handle = 0;
  }
  pthread_mutex_unlock(&g_mu);
}

static int remember(uint32_t handle, int echo, const char* name) {
  int stored = 0;
  pthread_mutex_lock(&g_mu);
  for (int i = 0; i < MAX_CHANNELS && !stored; ++i) {
    if (g_channels[i].handle == 0) {
      g_channels[i].handle = handle;
      g_channels[i].echo = echo;
      memcpy(g_channels[i].name, name, sizeof(g_channels[i].name));
      stored = 1;
    }
  }
  pthread_mutex_unlock(&g_mu);
  return stored;
}

static void drain(const struct channel* ch) {
  static unsigned char buf[64 * 1024]; /* callback thread only */
  for (;;) {
    uint32_t got = 0;
    int32_t rc = g_table.recv(ch->handle, buf, sizeof(buf), &got, 0);
    if (got > 0 && ch->echo) {
      uint32_t at = 0;
      while (at < got) {
        uint32_t sent = 0;
        int32_t result =
            g_table.send(ch->handle, buf + at, got - at, &sent, PCOIP_VCHAN_WAIT_FOREVER);
        /* The host ends long waits itself while the window stays closed;
         * the bytes not yet sent are still ours to send. */
        if (result == PCOIP_VCHAN_ERR_TIMEOUT) continue;
        if (result != PCOIP_VCHAN_SUCCESS) return;
        at += sent;
      }
    }
    if (rc != PCOIP_VCHAN_SUCCESS) return;
  }
}

/* Runs on the host's callback thread, like every callback here. */
static void on_channel_event(void* context, uint32_t handle, int32_t event, void* data) {
  (void)context;
  struct channel ch;
  if (!lookup(handle, &ch)) return;
  const uint32_t* words = (const uint32_t*)data;
  switch (event) {
    case PCOIP_VCHAN_EVENT_OPENED:
      report("opened %s", ch.name);
      break;
    case PCOIP_VCHAN_EVENT_RECV_RDY:
    case PCOIP_VCHAN_EVENT_CLOSE_PENDING:
      drain(&ch);
      break;
    case PCOIP_VCHAN_EVENT_CLOSED:
      report("closed %s reason=%u", ch.name, words[0]);
      forget(handle);
      if (words[0] != PCOIP_VCHAN_CLOSE_REASON_LOCAL_CLOSE) g_table.close(handle, 1, 0);
      break;
    default:
      break;
  }
}

static void on_connect_event(void* context, uint32_t connect_handle, int32_t event, void* data) {
  (void)context;
  (void)connect_handle;
  if (event == PCOIP_VCHAN_CONNECT_EVENT_CONN) {
    report("session %u", *(const uint32_t*)data);
    return;
  }
  const pcoip_vchan_open_event_t* open = (const pcoip_vchan_open_event_t*)data;
  int echo = strncmp(open->name, "echo", 4) == 0;
  int hold = strncmp(open->name, "hold", 4) == 0;
  if (!echo && !hold) {
    int32_t rc = g_table.open_reject(open->name, PCOIP_VCHAN_REJECT_AUTO);
    report("rejected %s rc=%d", open->name, rc);
    return;
  }
  uint32_t handle = 0;
  /* Events of the new handle run on this same thread after this callback,
   * so remembering the handle after open returns is in time. */
  int32_t rc = g_table.open(open->name, 1, PCOIP_VCHAN_CFG_PRIO_MED | PCOIP_VCHAN_CFG_GEN_RECV_RDY,
                            0, on_channel_event, NULL, &handle);
  if (rc != PCOIP_VCHAN_SUCCESS) {
    report("open %s failed rc=%d", open->name, rc);
    return;
  }
  if (!remember(handle, echo, open->name)) g_table.close(handle, 1, 0);
}

PCOIP_VCHAN_EXPORT int pcoip_vchan_plugin_client_init(const pcoip_vchan_interface_t* table,
                                                      const char* args) {
  if (table == NULL) return 0;
  g_table = *table;
  report("init args=%s", args != NULL ? args : "(null)");
  if (g_table.register_connect_cback("", on_connect_event, NULL, &g_connect_handle) != 0) {
    return 0;
  }
  return 1;
}

PCOIP_VCHAN_EXPORT int pcoip_vchan_plugin_client_exit(void) {
  g_table.unregister_connect_cback(g_connect_handle);
  for (int i = 0; i < MAX_CHANNELS; ++i) {
    pthread_mutex_lock(&g_mu);
    uint32_t handle = g_channels[i].handle;
    g_channels[i].handle = 0;
    pthread_mutex_unlock(&g_mu);
    if (handle != 0) g_table.close(handle, 1, 0);
  }
  report("exit");
  return 1;
}
