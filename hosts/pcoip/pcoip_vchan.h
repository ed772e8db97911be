/* PCoIP virtual-channel API of this host.
 *
 * This is the vendor side of the virtual-channel contract: the function table
 * that the PCoIP client hands to a vchan plugin (pcoip_vchan_plugin_client_init)
 * and the entry points that libpcoip_vchan.so exports to agent processes.
 *
 * Model. A session joins one client program (which runs the broker, see
 * client_host.h) and any number of agent processes. A virtual channel is a
 * named, ordered, reliable byte stream between the client side and one agent
 * process. Either end opens a name; the other end hears of it through its
 * connect callbacks (PCOIP_VCHAN_CONNECT_EVENT_OPEN) and either opens the same
 * name, which completes the open on both ends (PCOIP_VCHAN_EVENT_OPENED), or
 * rejects it (PCOIP_VCHAN_EVENT_OPEN_REJECTED at the opener). An open stays
 * pending until then, or until the session drops.
 *
 * Threads. Every callback runs on the host's own callback thread (one per
 * client host, one per agent session), never inside the API call that caused
 * it, and events of one channel arrive in the order they happened. The API may
 * be called from any thread, including from inside a callback. No lock of the
 * host is held while a callback runs.
 *
 * Results: PCOIP_VCHAN_SUCCESS (0) or one of the negative codes below.
 * Names: NUL-terminated, 1 to 31 characters (they travel in 32-byte fields).
 */
#ifndef KYX_HOSTS_PCOIP_PCOIP_VCHAN_H_
#define KYX_HOSTS_PCOIP_PCOIP_VCHAN_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define PCOIP_VCHAN_EXPORT __attribute__((visibility("default")))
#else
#define PCOIP_VCHAN_EXPORT
#endif

/* Result codes. */
#define PCOIP_VCHAN_SUCCESS 0
#define PCOIP_VCHAN_ERR_FAILURE (-500)
#define PCOIP_VCHAN_ERR_INVALID_ARG (-501)
#define PCOIP_VCHAN_ERR_NULL_PTR (-502)
#define PCOIP_VCHAN_ERR_INVALID_STATE (-503)
#define PCOIP_VCHAN_ERR_TIMEOUT (-504)
#define PCOIP_VCHAN_ERR_FULL (-505)
#define PCOIP_VCHAN_ERR_EMPTY (-506)
#define PCOIP_VCHAN_ERR_NO_MEMORY (-507)
#define PCOIP_VCHAN_ERR_NO_SCRATCH_MEMORY (-508)
#define PCOIP_VCHAN_ERR_INVALID_CTXT (-509)
#define PCOIP_VCHAN_ERR_NOT_FOUND (-510)
#define PCOIP_VCHAN_ERR_NOT_SUPPORTED (-511)
#define PCOIP_VCHAN_ERR_BAD_CRC (-512)
#define PCOIP_VCHAN_ERR_BUSY (-513)
#define PCOIP_VCHAN_ERR_ABORT (-514)
#define PCOIP_VCHAN_ERR_NOT_AUTHORIZED (-515)
#define PCOIP_VCHAN_ERR_NOT_INITIALIZED (-700)
#define PCOIP_VCHAN_ERR_IPC_ERROR (-701)

/* Longest channel name, without its terminating NUL. */
#define PCOIP_VCHAN_MAX_NAME_LEN 31
/* Size of the buffer that get_rx_event_name fills. */
#define PCOIP_VCHAN_RX_EVENT_NAME_SIZE 100
/* Bytes a sender may have in flight per channel before the receiver reads.
   Its credit crosses two processes and several threads, so a window of a
   few frames kept a stream of 64 KiB frames waiting for credit. */
#define PCOIP_VCHAN_RX_WINDOW (1024u * 1024u)

/* Events of a connect callback (register_connect_cback). */
#define PCOIP_VCHAN_CONNECT_EVENT_CONN 0 /* data: const uint32_t* state */
#define PCOIP_VCHAN_CONNECT_EVENT_OPEN 1 /* data: const pcoip_vchan_open_event_t* */
#define PCOIP_VCHAN_CONN_STATE_DISCONNECTED 0
#define PCOIP_VCHAN_CONN_STATE_CONNECTED 1

/* Events of a channel-event callback (open). */
#define PCOIP_VCHAN_EVENT_OPENED 0        /* data: const uint32_t* peer capability */
#define PCOIP_VCHAN_EVENT_OPEN_REJECTED 1 /* data: const pcoip_vchan_reject_event_t* */
#define PCOIP_VCHAN_EVENT_CLOSE_PENDING 2 /* data: const pcoip_vchan_close_event_t* */
#define PCOIP_VCHAN_EVENT_CLOSED 3        /* data: const pcoip_vchan_close_event_t* */
#define PCOIP_VCHAN_EVENT_RECV_RDY 4      /* data: const pcoip_vchan_recv_event_t* */
#define PCOIP_VCHAN_EVENT_ERR_DETECTED 5
#define PCOIP_VCHAN_EVENT_DGRAM_LOST_CLOSE 6
#define PCOIP_VCHAN_EVENT_DGRAM_LOST_OVFLW 7
#define PCOIP_VCHAN_EVENT_RX_DATA_LOST 8

/* Reject types (first word of a reject event; the reason open_reject takes). */
#define PCOIP_VCHAN_REJECT_USER 0
#define PCOIP_VCHAN_REJECT_NOT_AUTH 1
#define PCOIP_VCHAN_REJECT_AUTO 2

/* Close reasons (first word of a close event). */
#define PCOIP_VCHAN_CLOSE_REASON_LOCAL_CLOSE 0
#define PCOIP_VCHAN_CLOSE_REASON_PEER_CLOSE 1
#define PCOIP_VCHAN_CLOSE_REASON_CONN_LOST 2
#define PCOIP_VCHAN_CLOSE_REASON_ERROR 3

/* Open-configuration flags. CFG_GEN_RECV_RDY asks for EVENT_RECV_RDY when
 * data arrives; without it the opener polls (get_num_rx_bytes, recv).
 * CFG_RX_EVENT asks that the named receive event of the channel's name (see
 * get_rx_event_name) be set whenever data arrives. */
#define PCOIP_VCHAN_CFG_PRIO_LOW 0x1u
#define PCOIP_VCHAN_CFG_PRIO_MED 0x2u
#define PCOIP_VCHAN_CFG_PRIO_HIGH 0x4u
#define PCOIP_VCHAN_CFG_GEN_RECV_RDY 0x8u
#define PCOIP_VCHAN_CFG_RX_EVENT 0x10u

/* Handle states reported by get_info and get_state_by_name. */
#define PCOIP_VCHAN_STATE_NONE 0          /* no open channel: closed, or unknown name */
#define PCOIP_VCHAN_STATE_WAIT_PEER 1     /* opened here, the peer has not opened yet */
#define PCOIP_VCHAN_STATE_OPEN_SENT 2     /* agent only: the open is on its way to the broker */
#define PCOIP_VCHAN_STATE_OPEN 3          /* both ends open: data flows */
#define PCOIP_VCHAN_STATE_CLOSE_PENDING 4 /* the peer closed; unread data is still readable */

/* Waits: the last argument of send and recv is a wait limit in milliseconds. */
#define PCOIP_VCHAN_WAIT_FOREVER 0xFFFFFFFFu

typedef struct pcoip_vchan_open_event {
  char name[32];       /* the name the peer opened, NUL-terminated */
  uint32_t capability; /* 0 in this host */
} pcoip_vchan_open_event_t;

typedef struct pcoip_vchan_reject_event {
  uint32_t type;   /* PCOIP_VCHAN_REJECT_* */
  uint32_t reason; /* the reason the rejecting end passed */
} pcoip_vchan_reject_event_t;

typedef struct pcoip_vchan_close_event {
  uint32_t reason;       /* PCOIP_VCHAN_CLOSE_REASON_* */
  uint32_t close_reason; /* the reason the closing end passed to close (0 otherwise) */
} pcoip_vchan_close_event_t;

typedef struct pcoip_vchan_recv_event {
  uint32_t num_dgrams_rdy; /* always 0: this host carries no datagrams */
  uint32_t num_bytes_rdy;  /* bytes waiting when the event was raised */
} pcoip_vchan_recv_event_t;

/* Connect callback: session state changes and the peer's open requests.
 * Runs on the host's callback thread. */
typedef void (*pcoip_vchan_connect_cback_t)(void* context, uint32_t connect_handle, int32_t event,
                                            void* event_data);
/* Channel-event callback given to open. Runs on the host's callback thread. */
typedef void (*pcoip_vchan_event_cback_t)(void* context, uint32_t channel_handle, int32_t event,
                                          void* event_data);

/* The entries, session-less form. Contracts:
 *
 * register_connect_cback(name, cb, context, out handle): cb hears every
 *   session state change and the peer's opens of names that begin with name
 *   (an empty name hears them all). *handle != 0 on success.
 * unregister_connect_cback(handle): after it returns cb is not called again
 *   for that handle (it waits for a running call unless called from cb).
 * open(name, version, cfg, reserved, cb, context, out handle): starts an open;
 *   0 means under way, completion comes as EVENT_OPENED or
 *   EVENT_OPEN_REJECTED. INVALID_STATE while the session is disconnected,
 *   BUSY when the name is already open or being opened here.
 * open_reject(name, reason): refuses the peer's pending open of name;
 *   NOT_FOUND when the peer has no such open pending.
 * close(handle, local, reason): closes this end (local: 1; other values
 *   act the same); this end hears one last EVENT_CLOSED (LOCAL_CLOSE,
 *   reason) unless it already heard EVENT_CLOSED or EVENT_OPEN_REJECTED, and
 *   after close returns the handle is gone. The peer hears EVENT_CLOSED
 *   (PEER_CLOSE, reason), preceded by EVENT_CLOSE_PENDING while it still has
 *   unread data (EVENT_CLOSED then follows the read that empties it). A
 *   channel lost with its link, its session or by a drop closes the same
 *   way with CONN_LOST.
 * send(handle, data, size, out sent, wait_ms): copies as much of data as the
 *   peer's window allows, waiting up to wait_ms only while the window is
 *   closed; WAIT_FOREVER (and any wait above 100) waits up to 100 ms, the
 *   host's own choice, after which the caller tries again. 0 when at least one byte (or size 0)
 * went, *sent saying how many; FULL (wait_ms 0) or TIMEOUT when nothing could go; INVALID_STATE
 * when the channel is not open. recv(handle, buf, size, out read, wait_ms): waits up to wait_ms
 * only while nothing is waiting, then copies up to size bytes in order. 0 when buf was filled;
 * EMPTY (wait_ms 0) or TIMEOUT when fewer than size bytes were copied, *read saying how many (the
 * bytes are consumed either way); INVALID_STATE when the channel is closed and nothing is left.
 * get_num_rx_bytes(handle, out count): bytes waiting.
 * get_info(handle, name[32], out version, out state, out cfg, out capability,
 *   out rx bytes, out close reason): any output may be null; version and cfg
 *   are those given to open, state is one of PCOIP_VCHAN_STATE_*, close
 *   reason the PCOIP_VCHAN_CLOSE_REASON_* of the peer's close (0 before).
 * get_connect_state(): 1 when the session is connected, 0 otherwise (not a
 *   result code).
 * get_state_by_name(name, out state): the state of this end's channel of
 *   that name (STATE_NONE when there is none).
 * log_msg(level, text): writes one line to the host's log (stderr).
 * get_rx_event_name(name, buf[100]): writes the NUL-terminated name of a
 *   machine-wide named event (automatic reset) that this end sets on every
 *   arrival of data on a channel of that name opened afterwards with
 *   CFG_RX_EVENT; the same channel name gives the same event. Open it with
 *   the service's platform layer (platform/named_event.h).
 * send_dgram, recv_dgram, get_num_rx_dgrams, get_max_dgram_size:
 *   NOT_SUPPORTED; channels carry byte streams only.
 * Unknown handles give INVALID_ARG, null outputs NULL_PTR. */
typedef int32_t (*pcoip_vchan_register_connect_cback_fn)(const char* name,
                                                         pcoip_vchan_connect_cback_t cb,
                                                         void* context, uint32_t* handle);
typedef int32_t (*pcoip_vchan_unregister_connect_cback_fn)(uint32_t handle);
typedef int32_t (*pcoip_vchan_open_fn)(const char* name, uint32_t version, uint32_t cfg,
                                       uint32_t reserved, pcoip_vchan_event_cback_t cb,
                                       void* context, uint32_t* handle);
typedef int32_t (*pcoip_vchan_open_reject_fn)(const char* name, uint32_t reason);
typedef int32_t (*pcoip_vchan_close_fn)(uint32_t handle, uint32_t local, uint32_t reason);
typedef int32_t (*pcoip_vchan_send_dgram_fn)(uint32_t handle, const void* data, uint32_t size,
                                             uint32_t wait_ms);
typedef int32_t (*pcoip_vchan_send_fn)(uint32_t handle, const void* data, uint32_t size,
                                       uint32_t* sent, uint32_t wait_ms);
typedef int32_t (*pcoip_vchan_recv_dgram_fn)(uint32_t handle, void* buf, uint32_t size,
                                             uint32_t* read, uint32_t wait_ms);
typedef int32_t (*pcoip_vchan_recv_fn)(uint32_t handle, void* buf, uint32_t size, uint32_t* read,
                                       uint32_t wait_ms);
typedef int32_t (*pcoip_vchan_get_num_rx_dgrams_fn)(uint32_t handle, uint32_t* count);
typedef int32_t (*pcoip_vchan_get_num_rx_bytes_fn)(uint32_t handle, uint32_t* count);
typedef int32_t (*pcoip_vchan_get_info_fn)(uint32_t handle, char* name, uint32_t* version,
                                           uint32_t* state, uint32_t* cfg, uint32_t* capability,
                                           uint32_t* rx_bytes, uint32_t* close_reason);
typedef int32_t (*pcoip_vchan_get_connect_state_fn)(void);
typedef int32_t (*pcoip_vchan_get_state_by_name_fn)(const char* name, uint32_t* state);
typedef int32_t (*pcoip_vchan_get_max_dgram_size_fn)(uint32_t handle, uint32_t* size);
typedef int32_t (*pcoip_vchan_log_msg_fn)(uint32_t level, const char* text);
typedef int32_t (*pcoip_vchan_get_rx_event_name_fn)(const char* name, char* buf);

/* The session-less table: a version word in an 8-byte slot, then 26 slots. */
typedef struct pcoip_vchan_interface {
  uint32_t version; /* 1 */
  uint32_t pad;
  pcoip_vchan_register_connect_cback_fn register_connect_cback;
  pcoip_vchan_unregister_connect_cback_fn unregister_connect_cback;
  pcoip_vchan_open_fn open;
  pcoip_vchan_open_reject_fn open_reject;
  pcoip_vchan_close_fn close;
  pcoip_vchan_send_dgram_fn send_dgram;
  pcoip_vchan_send_fn send;
  pcoip_vchan_recv_dgram_fn recv_dgram;
  pcoip_vchan_recv_fn recv;
  pcoip_vchan_get_num_rx_dgrams_fn get_num_rx_dgrams;
  pcoip_vchan_get_num_rx_bytes_fn get_num_rx_bytes;
  pcoip_vchan_get_info_fn get_info;
  pcoip_vchan_get_connect_state_fn get_connect_state;
  pcoip_vchan_get_state_by_name_fn get_state_by_name;
  pcoip_vchan_get_max_dgram_size_fn get_max_dgram_size;
  pcoip_vchan_log_msg_fn log_msg;
  pcoip_vchan_get_rx_event_name_fn get_rx_event_name;
  void* reserved[9];
} pcoip_vchan_interface_t;

/* The session-aware entries: the same, with the session id first. */
typedef int32_t (*pcoip_vchan_register_connect_cback_ex_fn)(uint32_t session, const char* name,
                                                            pcoip_vchan_connect_cback_t cb,
                                                            void* context, uint32_t* handle);
typedef int32_t (*pcoip_vchan_unregister_connect_cback_ex_fn)(uint32_t session, uint32_t handle);
typedef int32_t (*pcoip_vchan_open_ex_fn)(uint32_t session, const char* name, uint32_t version,
                                          uint32_t cfg, uint32_t reserved,
                                          pcoip_vchan_event_cback_t cb, void* context,
                                          uint32_t* handle);
typedef int32_t (*pcoip_vchan_open_reject_ex_fn)(uint32_t session, const char* name,
                                                 uint32_t reason);
typedef int32_t (*pcoip_vchan_close_ex_fn)(uint32_t session, uint32_t handle, uint32_t local,
                                           uint32_t reason);
typedef int32_t (*pcoip_vchan_send_dgram_ex_fn)(uint32_t session, uint32_t handle, const void* data,
                                                uint32_t size, uint32_t wait_ms);
typedef int32_t (*pcoip_vchan_send_ex_fn)(uint32_t session, uint32_t handle, const void* data,
                                          uint32_t size, uint32_t* sent, uint32_t wait_ms);
typedef int32_t (*pcoip_vchan_recv_dgram_ex_fn)(uint32_t session, uint32_t handle, void* buf,
                                                uint32_t size, uint32_t* read, uint32_t wait_ms);
typedef int32_t (*pcoip_vchan_recv_ex_fn)(uint32_t session, uint32_t handle, void* buf,
                                          uint32_t size, uint32_t* read, uint32_t wait_ms);
typedef int32_t (*pcoip_vchan_get_num_rx_dgrams_ex_fn)(uint32_t session, uint32_t handle,
                                                       uint32_t* count);
typedef int32_t (*pcoip_vchan_get_num_rx_bytes_ex_fn)(uint32_t session, uint32_t handle,
                                                      uint32_t* count);
typedef int32_t (*pcoip_vchan_get_info_ex_fn)(uint32_t session, uint32_t handle, char* name,
                                              uint32_t* version, uint32_t* state, uint32_t* cfg,
                                              uint32_t* capability, uint32_t* rx_bytes,
                                              uint32_t* close_reason);
typedef int32_t (*pcoip_vchan_get_connect_state_ex_fn)(uint32_t session);
typedef int32_t (*pcoip_vchan_get_state_by_name_ex_fn)(uint32_t session, const char* name,
                                                       uint32_t* state);
typedef int32_t (*pcoip_vchan_get_max_dgram_size_ex_fn)(uint32_t session, uint32_t handle,
                                                        uint32_t* size);
typedef int32_t (*pcoip_vchan_log_msg_ex_fn)(uint32_t session, uint32_t level, const char* text);
typedef int32_t (*pcoip_vchan_get_rx_event_name_ex_fn)(uint32_t session, const char* name,
                                                       char* buf);

/* The session-aware table: two zero 8-byte words, then the same 26 slots. */
typedef struct pcoip_vchan_interface_ex {
  uint64_t reserved0;
  uint64_t reserved1;
  pcoip_vchan_register_connect_cback_ex_fn register_connect_cback;
  pcoip_vchan_unregister_connect_cback_ex_fn unregister_connect_cback;
  pcoip_vchan_open_ex_fn open;
  pcoip_vchan_open_reject_ex_fn open_reject;
  pcoip_vchan_close_ex_fn close;
  pcoip_vchan_send_dgram_ex_fn send_dgram;
  pcoip_vchan_send_ex_fn send;
  pcoip_vchan_recv_dgram_ex_fn recv_dgram;
  pcoip_vchan_recv_ex_fn recv;
  pcoip_vchan_get_num_rx_dgrams_ex_fn get_num_rx_dgrams;
  pcoip_vchan_get_num_rx_bytes_ex_fn get_num_rx_bytes;
  pcoip_vchan_get_info_ex_fn get_info;
  pcoip_vchan_get_connect_state_ex_fn get_connect_state;
  pcoip_vchan_get_state_by_name_ex_fn get_state_by_name;
  pcoip_vchan_get_max_dgram_size_ex_fn get_max_dgram_size;
  pcoip_vchan_log_msg_ex_fn log_msg;
  pcoip_vchan_get_rx_event_name_ex_fn get_rx_event_name;
  void* reserved[9];
} pcoip_vchan_interface_ex_t;

#ifdef __cplusplus
static_assert(sizeof(pcoip_vchan_interface_t) == 216, "session-less table is 216 bytes");
static_assert(sizeof(pcoip_vchan_interface_ex_t) == 224, "session-aware table is 224 bytes");
static_assert(sizeof(pcoip_vchan_open_event_t) == 36, "open event: 32-byte name + u32");
#else
_Static_assert(sizeof(pcoip_vchan_interface_t) == 216, "session-less table is 216 bytes");
_Static_assert(sizeof(pcoip_vchan_interface_ex_t) == 224, "session-aware table is 224 bytes");
_Static_assert(sizeof(pcoip_vchan_open_event_t) == 36, "open event: 32-byte name + u32");
#endif

/* Exit notification of the agent framework (register_onexit*). */
typedef void (*pcoip_vchan_onexit_cback_t)(uint32_t session);

/* --- Entry points of libpcoip_vchan.so (agent processes) ---
 *
 * A process first registers as a plug-in application of a session
 * (plugin_app_init2(session), or plugin_app_init() for the session named by
 * KYX_SESSION_ID, default 1); the library then links to the broker of that
 * session in the background and keeps re-linking while registered. Each init
 * that succeeded needs its exit. Calls for a session that is not registered
 * give PCOIP_VCHAN_ERR_NOT_INITIALIZED. The session-less entries act on the
 * session named by KYX_SESSION_ID. */
PCOIP_VCHAN_EXPORT void pcoip_vchan_get_interface(uint32_t version, pcoip_vchan_interface_t* table);
PCOIP_VCHAN_EXPORT void pcoip_vchan_get_interface_ex(uint32_t version,
                                                     pcoip_vchan_interface_ex_t* table);
/* Non-zero on success. */
PCOIP_VCHAN_EXPORT int32_t pcoip_vchan_plugin_app_init2(uint32_t session);
PCOIP_VCHAN_EXPORT int32_t pcoip_vchan_plugin_app_init(void);
PCOIP_VCHAN_EXPORT int32_t pcoip_vchan_plugin_app_exit2(uint32_t session);
PCOIP_VCHAN_EXPORT int32_t pcoip_vchan_plugin_app_exit(void);
/* Exit notification: cb(session) runs on the session's callback thread when
 * the client program ends the session for good. register_onexit2 returns a
 * registration id (non-zero), 0 when cb is null. */
PCOIP_VCHAN_EXPORT uint32_t pcoip_vchan_register_onexit2(pcoip_vchan_onexit_cback_t cb,
                                                         uint32_t session);
PCOIP_VCHAN_EXPORT void pcoip_vchan_register_onexit(pcoip_vchan_onexit_cback_t cb,
                                                    uint32_t reserved);
PCOIP_VCHAN_EXPORT void pcoip_vchan_unregister_onexit2(uint32_t registration);
PCOIP_VCHAN_EXPORT void pcoip_vchan_unregister_onexit(pcoip_vchan_onexit_cback_t cb);

/* The sixteen session-less entries, also exported by name. */
PCOIP_VCHAN_EXPORT int32_t pcoip_vchan_register_connect_cback(const char* name,
                                                              pcoip_vchan_connect_cback_t cb,
                                                              void* context, uint32_t* handle);
PCOIP_VCHAN_EXPORT int32_t pcoip_vchan_unregister_connect_cback(uint32_t handle);
PCOIP_VCHAN_EXPORT int32_t pcoip_vchan_open(const char* name, uint32_t version, uint32_t cfg,
                                            uint32_t reserved, pcoip_vchan_event_cback_t cb,
                                            void* context, uint32_t* handle);
PCOIP_VCHAN_EXPORT int32_t pcoip_vchan_open_reject(const char* name, uint32_t reason);
PCOIP_VCHAN_EXPORT int32_t pcoip_vchan_close(uint32_t handle, uint32_t local, uint32_t reason);
PCOIP_VCHAN_EXPORT int32_t pcoip_vchan_send_dgram(uint32_t handle, const void* data, uint32_t size,
                                                  uint32_t wait_ms);
PCOIP_VCHAN_EXPORT int32_t pcoip_vchan_send(uint32_t handle, const void* data, uint32_t size,
                                            uint32_t* sent, uint32_t wait_ms);
PCOIP_VCHAN_EXPORT int32_t pcoip_vchan_recv_dgram(uint32_t handle, void* buf, uint32_t size,
                                                  uint32_t* read, uint32_t wait_ms);
PCOIP_VCHAN_EXPORT int32_t pcoip_vchan_recv(uint32_t handle, void* buf, uint32_t size,
                                            uint32_t* read, uint32_t wait_ms);
PCOIP_VCHAN_EXPORT int32_t pcoip_vchan_get_num_rx_dgrams(uint32_t handle, uint32_t* count);
PCOIP_VCHAN_EXPORT int32_t pcoip_vchan_get_num_rx_bytes(uint32_t handle, uint32_t* count);
PCOIP_VCHAN_EXPORT int32_t pcoip_vchan_get_info(uint32_t handle, char* name, uint32_t* version,
                                                uint32_t* state, uint32_t* cfg,
                                                uint32_t* capability, uint32_t* rx_bytes,
                                                uint32_t* close_reason);
PCOIP_VCHAN_EXPORT int32_t pcoip_vchan_get_connect_state(void);
PCOIP_VCHAN_EXPORT int32_t pcoip_vchan_get_state_by_name(const char* name, uint32_t* state);
PCOIP_VCHAN_EXPORT int32_t pcoip_vchan_get_max_dgram_size(uint32_t handle, uint32_t* size);
PCOIP_VCHAN_EXPORT int32_t pcoip_vchan_log_msg(uint32_t level, const char* text);

/* --- What a vchan plugin exports (called by the PCoIP client program) ---
 * init receives the client host's session-less table (valid until exit has
 * returned) and the plugin argument string (may be null); non-zero = success. */
typedef int (*pcoip_vchan_plugin_client_init_fn)(const pcoip_vchan_interface_t* table,
                                                 const char* args);
typedef int (*pcoip_vchan_plugin_client_exit_fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* KYX_HOSTS_PCOIP_PCOIP_VCHAN_H_ */
