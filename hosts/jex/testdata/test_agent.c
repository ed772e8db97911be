/* An agent process for the JEX host's tests: loads libkyxjex.so by path and
 * follows command lines on stdin; every callback it hears is one line on
 * stdout ("agent: ...").
 *
 *   listen NAME MODE     create and activate a listener; MODE says what a
 *                        peer open of it gets: echo | hold (accepted and
 *                        resumed; echo sends every buffer back, hold keeps
 *                        them), reject, or pend (left for the commands below)
 *   open NAME MODE       open NAME on the connection (MODE echo or hold)
 *   accept NAME | resume NAME | reject NAME | close NAME
 *   send NAME BYTES      one send of BYTES patterned bytes
 *   release NAME         return every held buffer of NAME
 *   unlisten NAME        close the listener
 *   session | compare ID | threads | uninit | init
 *   raw PATH             connect to the Unix socket PATH and echo what comes
 *                        (the benchmark's raw peer)
 */
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "hosts/jex/jex_api.h"

#define MAX_OBJECTS 64
#define MAX_HELD 4096

enum { MODE_ECHO, MODE_HOLD, MODE_REJECT, MODE_PEND };

/* The library may read a send's bytes until the send completes, so none is
 * freed while the channel lives. */
struct sendbuf {
  struct sendbuf* next;
  unsigned char bytes[];
};

struct chan {
  int used;
  char name[256];
  int mode;
  int opener;
  JexChannel* ch;
  void* held[MAX_HELD];
  int held_count;
  unsigned long long received;
  struct sendbuf* sends; /* the bytes of every send, kept until the channel goes */
};

struct listener {
  int used;
  char name[256];
  int mode;
  JexListener* l;
};

static JexApiTable g_table;
static JEX_Init_fn g_init;
static JEX_Uninit_fn g_uninit;
static JexConnection* g_connection;
static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static struct chan g_chans[MAX_OBJECTS];
static struct listener g_listeners[MAX_OBJECTS];

static void say(const char* fmt, ...) {
  static pthread_mutex_t out_mu = PTHREAD_MUTEX_INITIALIZER;
  va_list args;
  va_start(args, fmt);
  pthread_mutex_lock(&out_mu);
  fputs("agent: ", stdout);
  vfprintf(stdout, fmt, args);
  fputc('\n', stdout);
  fflush(stdout);
  pthread_mutex_unlock(&out_mu);
  va_end(args);
}

static int mode_of(const char* text) {
  if (strcmp(text, "echo") == 0) return MODE_ECHO;
  if (strcmp(text, "hold") == 0) return MODE_HOLD;
  if (strcmp(text, "reject") == 0) return MODE_REJECT;
  return MODE_PEND;
}

/* The helpers below and every callback and command run under g_mu: the
 * library never calls back inside an API call, so holding it across calls
 * is safe (except for JEX_Uninit, which waits for a running callback). */
static struct chan* new_chan(const char* name, int mode) {
  struct chan* found = NULL;
  for (int i = 0; i < MAX_OBJECTS && found == NULL; ++i) {
    if (!g_chans[i].used) {
      found = &g_chans[i];
      memset(found, 0, sizeof(*found));
      found->used = 1;
      snprintf(found->name, sizeof(found->name), "%s", name);
      found->mode = mode;
    }
  }
  return found;
}

static struct chan* find_chan(const char* name) {
  struct chan* found = NULL;
  for (int i = 0; i < MAX_OBJECTS && found == NULL; ++i) {
    if (g_chans[i].used && strcmp(g_chans[i].name, name) == 0) found = &g_chans[i];
  }
  return found;
}

static void forget_chan(struct chan* c) {
  while (c->sends != NULL) {
    struct sendbuf* next = c->sends->next;
    free(c->sends);
    c->sends = next;
  }
  c->used = 0;
}

static void on_open_locked(JexChannel* ch, int32_t status, uint64_t v1, uint64_t v2, void* client) {
  (void)v1;
  (void)v2;
  struct chan* c = (struct chan*)client;
  say("open %s status=%d", c->name, status);
  if (status != 0) {
    forget_chan(c);
    return;
  }
  /* The acceptor's open: echo and hold channels start at once. */
  if (c->mode != MODE_PEND && !c->opener) {
    int32_t rc = g_table.ResumeChannel(ch, 0, 0);
    if (rc != 0) say("resume %s rc=%d", c->name, rc);
  }
}

static void on_close_locked(JexChannel* ch, int32_t value, void* client) {
  (void)ch;
  struct chan* c = (struct chan*)client;
  say("close %s value=%d", c->name, value);
  /* Held buffers stay the library's to free at its end; returning them now
   * is allowed too. */
  for (int i = 0; i < c->held_count; ++i) g_table.RecvComplete(ch, c->held[i]);
  c->held_count = 0;
  forget_chan(c);
}

static void on_send_complete(JexChannel* ch, uint32_t status, uint64_t v1, uint64_t length,
                             uint64_t v2, void* send_data) {
  (void)v1;
  (void)v2;
  if (send_data != NULL) {
    /* An echoed buffer: back to the library. */
    g_table.RecvComplete(ch, send_data);
    return;
  }
  say("sent bytes=%llu status=%u", (unsigned long long)length, status);
}

static void on_receive_locked(JexChannel* ch, void* buffer, uint64_t length, uint64_t value,
                              void* client) {
  (void)value;
  struct chan* c = (struct chan*)client;
  c->received += length;
  if (c->mode == MODE_ECHO) {
    if (g_table.Send(ch, 0, 0, buffer, (uint32_t)length, buffer, NULL) != 0) {
      g_table.RecvComplete(ch, buffer);
    }
    return;
  }
  if (c->held_count < MAX_HELD) {
    c->held[c->held_count++] = buffer;
  } else {
    g_table.RecvComplete(ch, buffer);
  }
  say("held %s total=%llu", c->name, c->received);
}

static void on_open(JexChannel* ch, int32_t status, uint64_t v1, uint64_t v2, void* client) {
  pthread_mutex_lock(&g_mu);
  on_open_locked(ch, status, v1, v2, client);
  pthread_mutex_unlock(&g_mu);
}

static void on_close(JexChannel* ch, int32_t value, void* client) {
  pthread_mutex_lock(&g_mu);
  on_close_locked(ch, value, client);
  pthread_mutex_unlock(&g_mu);
}

static void on_receive(JexChannel* ch, void* buffer, uint64_t length, uint64_t value,
                       void* client) {
  pthread_mutex_lock(&g_mu);
  on_receive_locked(ch, buffer, length, value, client);
  pthread_mutex_unlock(&g_mu);
}

static const JexChannelCallbacks kChannelCallbacks = {on_open, on_close, on_send_complete, NULL,
                                                      on_receive};

static void on_connect_locked(const char* name, JexConnection* connection, uint64_t hub,
                              int32_t value, uint32_t session, void* client) {
  (void)hub;
  (void)value;
  (void)client;
  g_connection = connection;
  say("connect %s session=%u", name, session);
}

static void on_disconnect_locked(int32_t value, uint32_t session, void* client) {
  (void)value;
  struct listener* l = (struct listener*)client;
  say("disconnect %s session=%u", l->name, session);
}

static void on_peer_open_locked(const char* name, int32_t value, JexChannel* pending, uint32_t oc,
                                uint32_t flags, uint64_t r1, uint64_t r2, void* client) {
  (void)value;
  (void)r1;
  (void)r2;
  struct listener* l = (struct listener*)client;
  struct chan* c = NULL;
  if (l->mode != MODE_REJECT) {
    /* Known before it is told, so that the commands that follow find it. */
    c = new_chan(name, l->mode);
    if (c != NULL) c->ch = pending;
  }
  say("peer-open %s listener=%s constant=0x%x flags=0x%x", name, l->name, oc, flags);
  if (l->mode == MODE_REJECT) {
    say("reject %s rc=%d", name, g_table.RejectChannel(pending, 2, 0, 0));
    return;
  }
  if (c == NULL) return;
  if (l->mode == MODE_PEND) return;
  JexChannel* out = NULL;
  int32_t rc = g_table.AcceptChannel(pending, 0x100, &kChannelCallbacks, 0, 0, c, &out);
  if (rc != 0) say("accept %s rc=%d", name, rc);
}

static void on_listener_close_locked(JexListener* listener, void* client) {
  (void)listener;
  struct listener* l = (struct listener*)client;
  say("listener-closed %s", l->name);
  l->used = 0;
}

static void on_connect(const char* name, JexConnection* connection, uint64_t hub, int32_t value,
                       uint32_t session, void* client) {
  pthread_mutex_lock(&g_mu);
  on_connect_locked(name, connection, hub, value, session, client);
  pthread_mutex_unlock(&g_mu);
}

static void on_disconnect(int32_t value, uint32_t session, void* client) {
  pthread_mutex_lock(&g_mu);
  on_disconnect_locked(value, session, client);
  pthread_mutex_unlock(&g_mu);
}

static void on_peer_open(const char* name, int32_t value, JexChannel* pending, uint32_t oc,
                         uint32_t flags, uint64_t r1, uint64_t r2, void* client) {
  pthread_mutex_lock(&g_mu);
  on_peer_open_locked(name, value, pending, oc, flags, r1, r2, client);
  pthread_mutex_unlock(&g_mu);
}

static void on_listener_close(JexListener* listener, void* client) {
  pthread_mutex_lock(&g_mu);
  on_listener_close_locked(listener, client);
  pthread_mutex_unlock(&g_mu);
}

static const JexListenerCallbacks kListenerCallbacks = {on_connect, on_peer_open, on_listener_close,
                                                        on_disconnect};

static void* raw_echo(void* arg) {
  int fd = (int)(intptr_t)arg;
  static unsigned char buf[256 * 1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      ssize_t w = write(fd, buf + at, (size_t)(n - at));
      if (w <= 0) break;
      at += w;
    }
  }
  close(fd);
  return NULL;
}

static int count_threads(void) {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == NULL) return -1;
  struct dirent* e;
  while ((e = readdir(dir)) != NULL) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

static int do_init(void) {
  JexIntfVersion version = {2, 0};
  memset(&g_table, 0, sizeof(g_table));
  g_table.size = sizeof(g_table);
  g_table.version = 2;
  return g_init(&version, 0, &g_table);
}

static void command(char* line) {
  char cmd[32] = "", a[256] = "", b[64] = "";
  if (sscanf(line, "%31s %255s %63s", cmd, a, b) < 1) return;
  if (strcmp(cmd, "listen") == 0) {
    struct listener* l = NULL;
    for (int i = 0; i < MAX_OBJECTS && l == NULL; ++i) {
      if (!g_listeners[i].used) l = &g_listeners[i];
    }
    if (l == NULL) return;
    l->used = 1;
    snprintf(l->name, sizeof(l->name), "%s", a);
    l->mode = mode_of(b);
    int32_t rc = g_table.CreateListener(0xFFFFFFFFu, a, &kListenerCallbacks, l, &l->l);
    if (rc == 0) rc = g_table.ActivateListener(l->l);
    say("listening %s rc=%d", a, rc);
  } else if (strcmp(cmd, "unlisten") == 0) {
    for (int i = 0; i < MAX_OBJECTS; ++i) {
      if (g_listeners[i].used && strcmp(g_listeners[i].name, a) == 0) {
        say("unlisten %s rc=%d", a, g_table.CloseListener(g_listeners[i].l));
        break;
      }
    }
  } else if (strcmp(cmd, "open") == 0) {
    struct chan* c = new_chan(a, mode_of(b));
    if (c == NULL) return;
    c->mode = c->mode == MODE_HOLD ? MODE_HOLD : MODE_ECHO;
    c->opener = 1;
    int32_t rc = g_table.OpenChannel(g_connection, a, 0xFFFFFFFFull, &kChannelCallbacks, 0x15050028,
                                     0, 0x80, 0, 0, c, &c->ch);
    say("opening %s rc=%d", a, rc);
    if (rc != 0) forget_chan(c);
  } else if (strcmp(cmd, "accept") == 0) {
    struct chan* c = find_chan(a);
    if (c == NULL) return;
    JexChannel* out = NULL;
    say("accept %s rc=%d", a,
        g_table.AcceptChannel(c->ch, 0x100, &kChannelCallbacks, 0, 0, c, &out));
  } else if (strcmp(cmd, "resume") == 0) {
    struct chan* c = find_chan(a);
    if (c != NULL) say("resume %s rc=%d", a, g_table.ResumeChannel(c->ch, 0, 0));
  } else if (strcmp(cmd, "reject") == 0) {
    struct chan* c = find_chan(a);
    if (c == NULL) return;
    say("reject %s rc=%d", a, g_table.RejectChannel(c->ch, 2, 0, 0));
    forget_chan(c);
  } else if (strcmp(cmd, "close") == 0) {
    struct chan* c = find_chan(a);
    if (c != NULL) say("closing %s rc=%d", a, g_table.CloseChannel(c->ch, 0));
  } else if (strcmp(cmd, "send") == 0) {
    struct chan* c = find_chan(a);
    unsigned long bytes = strtoul(b, NULL, 10);
    if (c == NULL) return;
    struct sendbuf* out = malloc(sizeof(struct sendbuf) + bytes + 1);
    if (out == NULL) return;
    for (unsigned long i = 0; i < bytes; ++i) out->bytes[i] = (unsigned char)(i * 7 + 3);
    out->next = c->sends;
    c->sends = out;
    say("send %s rc=%d", a, g_table.Send(c->ch, 0, 0, out->bytes, (uint32_t)bytes, NULL, NULL));
  } else if (strcmp(cmd, "release") == 0) {
    struct chan* c = find_chan(a);
    if (c == NULL) return;
    int n = c->held_count;
    c->held_count = 0;
    for (int i = 0; i < n; ++i) g_table.RecvComplete(c->ch, c->held[i]);
    say("released %s %d", a, n);
  } else if (strcmp(cmd, "session") == 0) {
    uint32_t session = 0;
    int32_t rc = g_table.JEX_GetCurrentProcessSessionId(&session);
    say("session rc=%d id=%u", rc, session);
  } else if (strcmp(cmd, "compare") == 0) {
    say("compare %s %u", a, g_table.CompareSerializedId(0xFFFFFFFFu, a));
  } else if (strcmp(cmd, "threads") == 0) {
    say("threads %d", count_threads());
  } else if (strcmp(cmd, "uninit") == 0) {
    g_uninit();
    say("uninit threads=%d", count_threads());
  } else if (strcmp(cmd, "raw") == 0) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (strlen(a) >= sizeof(addr.sun_path)) {
      say("raw failed");
      return;
    }
    memcpy(addr.sun_path, a, strlen(a) + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    pthread_t thread;
    if (fd >= 0 && connect(fd, (struct sockaddr*)&addr, sizeof(addr)) == 0 &&
        pthread_create(&thread, NULL, raw_echo, (void*)(intptr_t)fd) == 0) {
      pthread_detach(thread);
      say("raw connected");
    } else {
      say("raw failed");
    }
  } else if (strcmp(cmd, "init") == 0) {
    say("init rc=%d", do_init());
  }
}

static void* nothing(void* arg) {
  return arg;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : JEX_LIBRARY;
  /* A first thread brings up what a sanitizer runs beside the program, so
   * that the count below is the baseline the library must return to. */
  pthread_t first;
  if (pthread_create(&first, NULL, nothing, NULL) == 0) pthread_join(first, NULL);
  say("threads %d", count_threads());
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    say("cannot load %s", path);
    return 1;
  }
  g_init = (JEX_Init_fn)dlsym(module, "JEX_Init");
  g_uninit = (JEX_Uninit_fn)dlsym(module, "JEX_Uninit");
  if (g_init == NULL || g_uninit == NULL) return 1;
  say("init rc=%d", do_init());
  char line[512];
  while (fgets(line, sizeof(line), stdin) != NULL) {
    if (strncmp(line, "uninit", 6) == 0 || strncmp(line, "init", 4) == 0) {
      command(line);
      continue;
    }
    pthread_mutex_lock(&g_mu);
    command(line);
    pthread_mutex_unlock(&g_mu);
  }
  g_uninit();
  say("exit");
  return 0;
}
