// SideChannelFrames: the framing state of one side-channel connection and
// the operations that build and check its frames (layout in
// side_channel_format.h).
//
// The connection owns one of these and runs it from its threads; this class
// knows nothing of threads or transports. Bytes come in through a
// SideChannelFrameReader (the connection's partial-read buffer) and checked
// contexts leave through a SideChannelFrameSink (the owning channel).
//
// Threads: Build runs on the connection's queue thread, ReadChannel on its
// event thread, the stream-data operations on the application's thread; the
// sequence counter is atomic, everything else belongs to one caller at a
// time as the connection arranges it.
#ifndef KYX_SIDECHANNEL_SIDE_CHANNEL_FRAMES_H_
#define KYX_SIDECHANNEL_SIDE_CHANNEL_FRAMES_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "channel/rpc_variant.h"
#include "foundation/rc_object.h"
#include "sidechannel/compressor.h"
#include "sidechannel/kyx_crypto.h"
#include "sidechannel/shared_secret.h"
#include "sidechannel/side_channel_format.h"
#include "sidechannel/uint_buffer.h"

namespace kyx {

class ChannelCtx;

namespace platform {
struct CryptoAlgorithm;
}

// The transport read of the connection: returns a buffer of exactly `size`
// bytes once they have all arrived, null while fewer have (the bytes read so
// far are kept for the next call with the same size) or on a failed read.
// *moreWaiting tells whether the transport holds more bytes than it handed
// out.
class SideChannelFrameReader {
 public:
  virtual ~SideChannelFrameReader() = default;
  virtual RCPtr<UIntBuffer> ReadData(uint64_t size, bool* moreWaiting) = 0;
  // Whether bytes are waiting, without reading any.
  virtual bool MoreWaiting() = 0;
};

// Where received frames go.
class SideChannelFrameSink {
 public:
  virtual ~SideChannelFrameSink() = default;
  // Takes the context.
  virtual void ProcessMessage(ChannelCtx* context) = 0;
  // A failed integrity check: the connection cannot be trusted any more.
  virtual void CloseConnection() = 0;
};

class SideChannelFrames {
 public:
  // `options` is the connection's option word (capability bits): MINIRPC
  // selects MiniRPC mode, SNAPPY makes a compressor, AES two ciphers (keyed
  // later by KeyCiphers). `pcoip` marks a PCoIP side channel, which never
  // encrypts. `integrity` is the data-integrity switch.
  SideChannelFrames(std::string channelName, uint32_t options, bool integrity, bool pcoip);
  ~SideChannelFrames();
  SideChannelFrames(const SideChannelFrames&) = delete;
  SideChannelFrames& operator=(const SideChannelFrames&) = delete;

  // The secret's HMAC key keys the hashes; its key (first 16 bytes) and IV
  // the ciphers, when there are any. False when a cipher refuses the key.
  void SetHmacKey(uint64_t hmacKey) { hmacKey_ = hmacKey; }
  bool KeyCiphers(const SharedSecret& secret);
  // Gives up encryption: the ciphers go, AES leaves the options, and frames
  // the peer encrypted are dropped from then on.
  void DropCiphers();
  void SetObjectHandle(uint32_t handle) { objectHandle_.store(handle); }
  void SetConnected(bool connected) { connected_.store(connected); }
  bool IsConnected() const { return connected_.load(); }

  uint32_t GetOptions() const { return options_; }
  bool IsMiniRpc() const { return miniRpc_; }
  bool IntegrityCheck() const { return integrity_; }
  bool HasCompressor() const { return compressor_ != nullptr; }
  bool HasCiphers() const { return encrypter_ != nullptr && decrypter_ != nullptr; }

  // Sending steps 1-6: the whole frame of `context` (still the caller's),
  // or null when the context is to be dropped (logged).
  RCPtr<UIntBuffer> Build(ChannelCtx* context);

  // One receive step; true when the transport has more data waiting.
  bool ReadChannel(SideChannelFrameReader* reader, SideChannelFrameSink* sink);

  // A checked, plain payload becomes a context for the sink.
  void ProcessBuffer(const RCPtr<UIntBuffer>& payload, SideChannelFrameSink* sink);

  // The hashes. CreateHMac: data hash of (data, size) and the header hash
  // over `header` (six host words), that data hash and the HMAC key.
  bool CreateHMac(const uint32_t* header, const uint8_t* data, uint64_t size,
                  uint8_t dataHash[sideframe::kHashSize], uint8_t headerHash[sideframe::kHashSize]);
  bool VerifyIncomingHeader();
  bool VerifyIncomingData(const RCPtr<UIntBuffer>& body);

  // Stream-data operations (caller-framed data).
  bool GetStreamData(uint32_t type, uint32_t flags, uint32_t* sequence, uint32_t command,
                     const RpcBlob* blob, RpcBlob* out, bool newSequence);
  bool GetMiniRpcHeader(uint32_t type, uint32_t flags, uint32_t* sequence, uint32_t command,
                        const RpcBlob* payload, uint8_t* header, uint32_t capacity,
                        bool newSequence);
  bool GetHeaderTailSize(uint32_t flags, int64_t dataSize, uint32_t* headerSize,
                         uint32_t* tailSize);
  bool GetHeaderTail(uint32_t flags, uint32_t* sequence, uint32_t command, const RpcBlob* blob,
                     uint8_t* header, int32_t headerCapacity, uint8_t* tail, int32_t tailCapacity);
  uint32_t GetDataSize(const uint8_t* frame);
  uint32_t GetMinimalSize();
  // Reads the whole frame at `frame` (GetDataSize bytes). *newBuffer tells
  // whether payload->data is a new buffer (freed with free) or points into
  // the frame.
  bool GetDataInfo(const uint8_t* frame, uint32_t* sequence, uint32_t* type, uint32_t* command,
                   bool* newBuffer, RpcBlob* payload);
  bool GetMiniRpcDataInfo(const uint8_t* frame, uint32_t* sequence, uint32_t* type,
                          uint32_t* command, RpcBlob* payload);

  // The next sequence number (starts at 100), for tests and the connection.
  uint32_t PeekSequence() const { return sequence_.load(); }

 private:
  struct Transformed;
  bool ReadHeader(SideChannelFrameReader* reader);
  bool Sha256(const char* fn, const char* createText, const uint8_t* const* parts,
              const uint64_t* sizes, const char* const* texts, int count, const char* finishText,
              uint8_t out[sideframe::kHashSize]);
  bool HeaderHash(const char* fn, const uint32_t* words, const uint8_t* dataHash,
                  const char* const texts[5], uint8_t out[sideframe::kHashSize]);
  void NoteDisconnected(const char* fn);
  // Decrypts and decompresses a received payload: the plain bytes, or null
  // when the frame is to be dropped (logged).
  RCPtr<UIntBuffer> Untransform(const char* fn, uint32_t flags, const uint8_t* data, uint64_t size);
  // The checks over given words and preamble (the receive state's, or a
  // frame's own for the stream-data operations).
  bool VerifyHeaderWith(const uint32_t* words, const uint8_t* preamble);
  bool VerifyDataWith(const uint32_t* words, const uint8_t* preamble, const uint8_t* body,
                      uint64_t size);
  // A frame that cannot be trusted: the connection is closed.
  void Refuse(SideChannelFrameSink* sink);
  uint32_t NextSequence() { return sequence_.fetch_add(1); }

  const std::string channelName_;
  uint32_t options_;
  const bool miniRpc_;
  const bool integrity_;
  const bool pcoip_;
  uint64_t hmacKey_ = 0;
  std::atomic<uint32_t> objectHandle_{0};
  std::atomic<bool> connected_{true};
  std::atomic<uint32_t> sequence_{100};
  std::unique_ptr<Compressor> compressor_;
  std::unique_ptr<KyxCrypto> encrypter_;
  std::unique_ptr<KyxCrypto> decrypter_;
  platform::CryptoAlgorithm* sha256_ = nullptr;
  uint32_t hashObjectSize_ = 0;

  // Receive state: the header under way (length != 0 once complete), the
  // preamble and whether it has been read.
  uint32_t header_[sideframe::kHeaderWords] = {};
  uint8_t preamble_[sideframe::kPreambleSize] = {};
  bool preambleRead_ = false;
  bool headerChecked_ = false;  // bounds and header hash of header_ passed
  // The header size the last GetHeaderTailSize reported (0: none yet).
  uint32_t headerSize_ = 0;
};

}  // namespace kyx

#endif  // KYX_SIDECHANNEL_SIDE_CHANNEL_FRAMES_H_
