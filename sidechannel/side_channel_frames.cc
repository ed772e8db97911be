/*
 * Builds and parses side channel frames in two formats: contexts encoded with XDR, and MiniRPC
 * frames whose header itself carries type, object, sequence and command. An outgoing payload is
 * compressed, then encrypted, then hashed; an incoming one is checked against its hash, decrypted
 * and decompressed. The hashes sit in a preamble before the header for contexts, and between
 * header and payload for MiniRPC. ReadChannel can be called repeatedly while a frame trickles in,
 * with header_, preambleRead_ and headerChecked_ holding its progress, while GetDataInfo works on
 * a frame already in memory. KeyCiphers has to supply the keys before hashed or encrypted frames
 * are exchanged.
 */
#include "sidechannel/side_channel_frames.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "channel/channel_ctx.h"
#include "channel/frame_format.h"
#include "channel/variant.h"
#include "channel/xdr_codec.h"
#include "foundation/log.h"
#include "sidechannel/kyx_bcrypt.h"

namespace kyx {

using namespace sideframe;

namespace {

constexpr uint32_t kAesKeyBytes = 16;  // the ciphers use the first half of the key
constexpr uint32_t kFillerBits = kFillerMask << kFillerShift;
// The smallest length word of a context data frame, one whose blob is empty. GetDataInfo subtracts
// it from the length to learn how much room is left for the blob.
constexpr uint32_t kContextFrameMinimum = kEmulatedHeaderSize + kEmulatedTrailer;

// Wire order is big-endian: bytes 00 00 01 2C give 300. The upper bytes are widened to uint32_t
// before the shift, since a byte of 0x80 or more promoted to int would be shifted into the sign
// bit.
inline uint32_t GetBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
// Serves the header hash alone: the words go over the wire big-endian but are hashed
// little-endian, and both ends must agree on that to get the same digest.
inline void PutLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
void PutWords(uint8_t* p, const uint32_t* words) {
  for (uint32_t i = 0; i < kHeaderWords; ++i) PutBE32(p + 4 * i, words[i]);
}
void GetWords(const uint8_t* p, uint32_t* words) {
  for (uint32_t i = 0; i < kHeaderWords; ++i) words[i] = GetBE32(p + 4 * i);
}
// Rounds up to a multiple of four: 5 gives 8 and 8 stays 8. Values within three of UINT32_MAX
// would wrap to 0, so callers bound the size first.
inline uint32_t RoundUp4(uint32_t n) {
  return (n + 3u) & ~3u;
}

// Hashes compared without an early exit, so the time tells nothing of where
// they differ.
bool SameHash(const uint8_t* a, const uint8_t* b) {
  uint8_t diff = 0;
  for (uint32_t i = 0; i < kHashSize; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

// Bytes the caller overwrites whole: not zeroed first.
RCPtr<UIntBuffer> NewUnfilledBuffer(uint64_t size) {
  // malloc(0) may return null, which would look like running out of memory, so an empty buffer
  // still gets one byte. The bytes come from malloc because TakeData later hands them to callers
  // that release them with free.
  auto* data = static_cast<uint8_t*>(malloc(size != 0 ? size : 1));
  if (data == nullptr) return RCPtr<UIntBuffer>();
  return RCPtr<UIntBuffer>(new UIntBuffer(data, size, true));
}

// The malloc'd bytes of `buffer` for a caller that frees them itself; a
// copy when the buffer does not own what it holds.
uint8_t* TakeOrCopy(const RCPtr<UIntBuffer>& buffer) {
  // Taking the bytes leaves the buffer without them, so anything else that shares this buffer must
  // be done with its data.
  if (buffer->ownsData()) return buffer->TakeData();
  uint8_t* copy = static_cast<uint8_t*>(malloc(buffer->size() != 0 ? buffer->size() : 1));
  if (copy != nullptr && buffer->size() != 0) memcpy(copy, buffer->data(), buffer->size());
  return copy;
}

}  // namespace

// Opens the hash provider and creates the compressor and ciphers that the options ask for. A
// compressor or cipher that cannot be had clears its option bit instead of failing the
// construction. The ciphers have no key yet; KeyCiphers supplies it.
SideChannelFrames::SideChannelFrames(std::string channelName, uint32_t options, bool integrity,
                                     bool pcoip)
    : channelName_(std::move(channelName)),
      options_(options),
      miniRpc_((options & kFlagMiniRpc) != 0),
      integrity_(integrity),
      pcoip_(pcoip) {
  static const char fn[] = "SideChannelConnection::SideChannelConnection()";
  CryptoStatus status = KyxBCryptOpenAlgorithmProvider(&sha256_, platform::kCryptoAlgorithmSha256);
  if (status == 0) {
    uint32_t written = 0;
    // The provider states how much working memory one hash needs. Sha256 reads this size on each
    // call to choose between its stack array and the heap.
    status = KyxBCryptGetProperty(sha256_, platform::kCryptoPropertyObjectLength,
                                  reinterpret_cast<uint8_t*>(&hashObjectSize_),
                                  sizeof hashObjectSize_, &written);
  }
  // A failure here is only logged, as a constructor has no result to return. Sha256 later reports
  // an invalid handle when sha256_ is null, so hashed frames fail one by one rather than going out
  // without a hash.
  if (status != 0) {
    KYX_LOG(kLogError, fn, "BCryptOpenAlgorithmProvider failed 0x%lx\n",
            static_cast<unsigned long>(status));
  }
  if ((options_ & kFlagSnappy) != 0) {
    compressor_.reset(CompressorFactory::CreateCompressor(kCompressorSnappy, kMinCompressSize));
    if (!compressor_) {
      KYX_LOG(kLogWarn, fn, "Cannot create compressor disable compression!\n");
      options_ &= ~kFlagSnappy;
    } else {
      KYX_LOG(kLogDebug, fn, "Create compressor succeed !\n");
    }
  }
  if (pcoip_) {
    options_ &= ~0xC00000u;  // AES and SALSA: a PCoIP side channel never encrypts
  } else if ((options_ & kFlagAes) != 0) {
    encrypter_.reset(KyxCrypto::CreateCrypto(kKyxCryptoAesOpenssl));
    decrypter_.reset(KyxCrypto::CreateCrypto(kKyxCryptoAesOpenssl));
    // Both directions or neither: with one cipher alone the channel could send what it cannot
    // read, or the reverse. Dropping both and clearing the option keeps the two pointers and the
    // flag in step.
    if (encrypter_ && decrypter_) {
      KYX_LOG(kLogDebug, fn, "Create cipher succeed!\n");
    } else {
      encrypter_.reset();
      decrypter_.reset();
      options_ &= ~kFlagAes;
      KYX_LOG(kLogWarn, fn, "Cannot create AES cipher disable encryption!\n");
    }
  }
}

SideChannelFrames::~SideChannelFrames() {
  if (sha256_ != nullptr) {
    const CryptoStatus status = KyxBCryptCloseAlgorithmProvider(sha256_);
    if (status != 0) {
      KYX_LOG(kLogError, "SideChannelConnection::~SideChannelConnection()",
              "KyxBCryptCloseAlgorithmProvider failed 0x%lx\n", static_cast<unsigned long>(status));
    }
  }
  hmacKey_ = 0;
}

bool SideChannelFrames::KeyCiphers(const SharedSecret& secret) {
  // Set before the cipher test because the header hash uses this key even on a channel that does
  // not encrypt.
  hmacKey_ = secret.hmacKey;
  if (!HasCiphers()) return true;
  KYX_LOG(kLogTrace, "SideChannelConnection::InitCipher()", "Initialize cipher \n");
  return encrypter_->Init(secret.key, kAesKeyBytes, secret.iv, sizeof secret.iv) &&
         decrypter_->Init(secret.key, kAesKeyBytes, secret.iv, sizeof secret.iv);
}

// Afterwards Untransform drops encrypted payloads that come in, and GetStreamData refuses a
// request for AES unless the channel is PCoIP, where it clears the flag and sends plain.
void SideChannelFrames::DropCiphers() {
  encrypter_.reset();
  decrypter_.reset();
  options_ &= ~kFlagAes;
}

// Only logs. Hashing goes on after a disconnect, so a frame already in hand is still processed to
// its end.
void SideChannelFrames::NoteDisconnected(const char* fn) {
  if (!connected_.load()) KYX_LOG(kLogWarn, fn, "Pending data after channel is disconnected.\n");
}

// One SHA-256 over `count` pieces. texts[i] names piece i's failure; each
// failed provider call is logged with its status.
bool SideChannelFrames::Sha256(const char* fn, const char* createText, const uint8_t* const* parts,
                               const uint64_t* sizes, const char* const* texts, int count,
                               const char* finishText, uint8_t out[kHashSize]) {
  // The provider keeps its hash state in memory supplied by the caller. Up to 256 bytes fit on the
  // stack; a larger object goes to the vector. Either must outlive the hash handle, so
  // KyxBCryptDestroyHash runs before both leave scope.
  uint8_t small[256];
  std::vector<uint8_t> large;
  uint8_t* object = small;
  if (hashObjectSize_ > sizeof small) {
    large.resize(hashObjectSize_);
    object = large.data();
  }
  CryptoHashHandle* hash = nullptr;
  CryptoStatus status = sha256_ == nullptr
                            ? platform::kCryptoStatusInvalidHandle
                            : KyxBCryptCreateHash(sha256_, &hash, object, hashObjectSize_);
  if (status != 0) {
    KYX_LOG(kLogError, fn, createText, static_cast<unsigned long>(status));
    return false;
  }
  bool ok = true;
  for (int i = 0; ok && i < count; ++i) {
    const uint8_t* p = parts[i];
    uint64_t left = sizes[i];
    // The provider takes a 32-bit count, so long input goes in pieces of at most 1 GiB: 0x90000000
    // bytes become two pieces of 0x40000000 and one of 0x10000000. A piece list entry of size 0
    // skips the loop, which lets its pointer be null.
    while (left > 0) {
      const uint32_t piece = left > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(left);
      status = KyxBCryptHashData(hash, p, piece);
      if (status != 0) {
        KYX_LOG(kLogError, fn, texts[i], static_cast<unsigned long>(status));
        ok = false;
        break;
      }
      p += piece;
      left -= piece;
    }
  }
  if (ok) {
    status = KyxBCryptFinishHash(hash, out, kHashSize);
    if (status != 0) {
      KYX_LOG(kLogError, fn, finishText, static_cast<unsigned long>(status));
      ok = false;
    }
  }
  // Reached on success and on each failure after creation, so the handle is released exactly once.
  // The failed creation above returns early because it has no handle to destroy.
  KyxBCryptDestroyHash(hash);
  return ok;
}

// texts: create, words, data hash, key, finish.
bool SideChannelFrames::HeaderHash(const char* fn, const uint32_t* words, const uint8_t* dataHash,
                                   const char* const texts[5], uint8_t out[kHashSize]) {
  uint8_t le[kHeaderSize];
  for (uint32_t i = 0; i < kHeaderWords; ++i) PutLE32(le + 4 * i, words[i]);
  uint8_t key[kHmacKeySize];
  // Lays the key out lowest byte first whatever the byte order of the machine, so both ends hash
  // the same bytes.
  for (uint32_t i = 0; i < kHmacKeySize; ++i) key[i] = static_cast<uint8_t>(hmacKey_ >> (8 * i));
  const uint8_t* parts[] = {le, dataHash, key};
  const uint64_t sizes[] = {kHeaderSize, kHashSize, kHmacKeySize};
  const char* const pieceTexts[] = {texts[1], texts[2], texts[3]};
  const bool ok = Sha256(fn, texts[0], parts, sizes, pieceTexts, 3, texts[4], out);
  // A plain memset on an array about to leave scope may be optimised away; explicit_bzero is not,
  // so the key copy does not linger on the stack.
  explicit_bzero(key, sizeof key);
  return ok;
}

// The data hash has to come first because HeaderHash takes it as input. `header` holds the words
// in host order, not the bytes sent, so it can be called before the header is written into the
// frame.
bool SideChannelFrames::CreateHMac(const uint32_t* header, const uint8_t* data, uint64_t size,
                                   uint8_t dataHash[kHashSize], uint8_t headerHash[kHashSize]) {
  static const char fn[] = "SideChannelConnection::CreateHMac()";
  NoteDisconnected(fn);
  static const char* const dataText[] = {"KyxBCryptHashData failed 0x%lx\n"};
  if (!Sha256(fn, "CryptCreateHash (data) failed 0x%lx\n", &data, &size, dataText, 1,
              "KyxBCryptFinishHash (data) failed 0x%lx\n", dataHash)) {
    return false;
  }
  static const char* const headerTexts[5] = {
      "CryptCreateHash (header) failed 0x%lx\n", "KyxBCryptHashData for header failed 0x%lx\n",
      "KyxBCryptHashData for dataHash failed 0x%lx\n", "KyxBCryptHashData for salt failed 0x%lx\n",
      "KyxBCryptFinishHash header failed 0x%lx\n"};
  return HeaderHash(fn, header, dataHash, headerTexts, headerHash);
}

// Applies to context frames with a preamble. A MiniRPC frame returns true here because its hash
// lies behind the header and is checked with the body in VerifyDataWith.
bool SideChannelFrames::VerifyHeaderWith(const uint32_t* words, const uint8_t* preamble) {
  static const char fn[] = "SideChannelConnection::VerifyIncomingHeader()";
  if (!integrity_ || miniRpc_) return true;
  NoteDisconnected(fn);
  static const char* const texts[5] = {"CryptCreateHash for incoming Header failed 0x%lx\n",
                                       "KyxBCryptHashData for header failed 0x%lx\n",
                                       "KyxBCryptHashData for dataHash failed 0x%lx\n",
                                       "BKyxCryptHashData (header hmac key) failed 0x%lx\n",
                                       "KyxBCryptFinishHash header failed 0x%lx\n"};
  uint8_t expected[kHashSize];
  // The data hash is taken from the preamble as received, before the body has come in. That
  // suffices to prove the header and the data hash; VerifyDataWith later compares the real body
  // with that same data hash.
  if (!HeaderHash(fn, words, preamble + kPreambleDataHash, texts, expected)) return false;
  if (!SameHash(expected, preamble + kPreambleHeaderHash)) {
    KYX_LOG(kLogError, fn, "Data integrity check (header): failed.");
    return false;
  }
  return true;
}

bool SideChannelFrames::VerifyIncomingHeader() {
  return VerifyHeaderWith(header_, preamble_);
}

bool SideChannelFrames::VerifyDataWith(const uint32_t* words, const uint8_t* preamble,
                                       const uint8_t* body, uint64_t size) {
  static const char fn[] = "SideChannelConnection::VerifyIncomingData()";
  // The format decides where the hash is found. For MiniRPC `body` starts with the header hash and
  // the data follows, and `preamble` is not read, so GetMiniRpcDataInfo may pass null. For
  // contexts `body` is all data and the expected hash comes from the preamble.
  const uint32_t flags = words[kWordFlags];
  bool passed = true;
  if (miniRpc_) {
    if ((flags & kFlagHmac) == 0) {
      // With integrity off, a frame without a hash is accepted. A frame that does carry the flag
      // is still checked below, even when this end has integrity off.
      if (!integrity_) return true;
      // Unchecked frames would let anyone on the path past the check.
      KYX_LOG(kLogError, fn, "channel(%s) frame without integrity hash refused.\n",
              channelName_.c_str());
      return false;
    }
    NoteDisconnected(fn);
    // Guards the subtraction below: a body shorter than the hash would wrap dataSize to a huge
    // number.
    if (size < kHashSize) return false;
    uint8_t dataHash[kHashSize];
    uint8_t headerHash[kHashSize];
    const uint8_t* data = body + kHashSize;
    const uint64_t dataSize = size - kHashSize;
    static const char* const texts[5] = {
        "CryptCreateHash (header) failed 0x%lx\n", "KyxBCryptHashData for header failed 0x%lx\n",
        "KyxBCryptHashData for dataHash failed 0x%lx\n",
        "KyxBCryptHashData (hmac key) failed 0x%lx\n", "KyxCryptGetHashParam 0x%lx\n"};
    static const char* const dataText[] = {"KyxBCryptHashData (data) failed 0x%lx\n"};
    // The data hash is recomputed from the bytes as they arrived, still compressed and encrypted,
    // and fed into the header hash. One comparison thus covers header and data, so MiniRPC frames
    // carry a single hash.
    passed = Sha256(fn, "CryptCreateHash (data) failed 0x%lx\n", &data, &dataSize, dataText, 1,
                    "KyxBCryptFinishHash (data) failed 0x%lx\n", dataHash) &&
             HeaderHash(fn, words, dataHash, texts, headerHash) && SameHash(headerHash, body);
  } else if (integrity_) {
    NoteDisconnected(fn);
    uint8_t dataHash[kHashSize];
    static const char* const dataText[] = {"KyxBCryptHashData (data) failed 0x%lx\n"};
    passed = Sha256(fn, "CryptCreateHash (data) failed 0x%lx\n", &body, &size, dataText, 1,
                    "KyxBCryptFinishHash (data) failed 0x%lx\n", dataHash) &&
             SameHash(dataHash, preamble + kPreambleDataHash);
  } else {
    return true;
  }
  KYX_LOG(kLogTrace, fn, "Data integrity check (data buffer): %s\n", passed ? "passed" : "failed");
  return passed;
}

bool SideChannelFrames::VerifyIncomingData(const RCPtr<UIntBuffer>& body) {
  if (!body) return false;
  return VerifyDataWith(header_, preamble_, body->data(), body->size());
}

// ---------------------------------------------------------------- sending

RCPtr<UIntBuffer> SideChannelFrames::Build(ChannelCtx* context) {
  static const char fn[] = "SideChannelConnection::SendChannel()";
  if (context == nullptr) return RCPtr<UIntBuffer>();
  // MiniRPC: a context that is one blob travels as that blob.
  if (miniRpc_ && context->GetParamCount() == 1) {
    Variant* param = context->GetParam(0);
    if (param != nullptr && param->type == KYX_VT_BLOB) {
      // The request id becomes the frame's sequence number. The object id is only logged:
      // GetMiniRpcHeader writes objectHandle_ into the frame instead.
      uint32_t objectId = 0;
      uint32_t requestId = 0;
      context->GetObjectAndRequestId(&objectId, &requestId);
      KYX_LOG(kLogTrace, fn, "Channel Context objId = %d[actual = %d] reqId= %d\n",
              static_cast<int>(objectId), static_cast<int>(objectHandle_.load()),
              static_cast<int>(requestId));
      RpcBlob out{};
      RpcBlob blob = param->value.blob;
      // The last argument keeps the request id that the context already has, where true would
      // replace it with a fresh sequence number.
      if (!GetStreamData(context->GetType(), context->options | kFlagMiniRpc, &requestId,
                         context->GetCommand(), &blob, &out, false)) {
        KYX_LOG(kLogError, fn, "Cannot create MiniRPC data\n");
        return RCPtr<UIntBuffer>();
      }
      // The bytes that GetStreamData handed over are owned by this buffer from here on, so there
      // is nothing to free separately.
      return RCPtr<UIntBuffer>(new UIntBuffer(out.data, out.size, true));
    }
  }

  // `encoded` points into memory obtained from the codec and is read until the final copy below,
  // so the codec must stay in scope for the whole function.
  XdrCodec codec;
  codec.InitEncode(nullptr, 0);
  if (XdrChannelCtx(&codec, context) == 0) {
    KYX_LOG(kLogError, fn, "channel(%s) failed to encode context.\n", channelName_.c_str());
    return RCPtr<UIntBuffer>();
  }
  uint32_t encodedSize = 0;
  const uint8_t* encoded = codec.GetBuffer(&encodedSize);

  uint32_t flags = 0;
  uint32_t hashField = 0;
  uint32_t preamble = 0;
  // The two formats keep their hashes in different places, so at most one of hashField and
  // preamble is non-zero. The flag tells the receiver to skip the hash field; a preamble has no
  // flag, and both ends must have the same integrity setting to expect it.
  if (miniRpc_ && integrity_) {
    hashField = kHashSize;
    flags |= kFlagHmac;
  } else if (integrity_) {
    preamble = kPreambleSize;
  }
  // Space kept free in front of the payload. Compression and encryption write straight behind it,
  // so header and hashes can be filled in at the end without moving the payload.
  const uint32_t room = preamble + kHeaderSize + hashField;

  const uint8_t* payload = encoded;
  uint64_t payloadSize = encodedSize;
  RCPtr<UIntBuffer> frame;
  // Short contexts travel uncompressed and without the flag. From the threshold on, a failed
  // compression ends the send here, whereas GetStreamData falls back to the plain bytes.
  if ((context->options & kFlagSnappy) != 0 && encodedSize >= kMinCompressSize) {
    bool ok = compressor_ != nullptr;
    if (ok) {
      const size_t most = compressor_->MaxCompressedLength(encoded, encodedSize);
      frame = NewUnfilledBuffer(room + kSnappyLengthSize + most);
      uint32_t compressed = static_cast<uint32_t>(most);
      // The size test stands before Compress in the chain because `compressed` holds a truncated
      // capacity if `most` does not fit in 32 bits. The variable goes in as the capacity and comes
      // back as the length produced.
      ok = frame && most <= UINT32_MAX &&
           compressor_->Compress(encoded, encodedSize, frame->data() + room + kSnappyLengthSize,
                                 &compressed, nullptr);
      if (ok) {
        // The original size goes in front of the block and counts as payload, so it is encrypted
        // and hashed with it. Untransform reads it back to size its output buffer.
        PutBE32(frame->data() + room, encodedSize);
        payload = frame->data() + room;
        payloadSize = kSnappyLengthSize + compressed;
        flags |= kFlagSnappy;
      }
    }
    if (!ok) {
      KYX_LOG(kLogError, fn, "compressed failed or no compressor available\n");
      return RCPtr<UIntBuffer>();
    }
  }

  if ((context->options & kFlagAes) != 0 && encrypter_ != nullptr) {
    const int32_t outSize =
        payloadSize > INT32_MAX
            ? -1
            : encrypter_->GetEncryptOutSize(payload, static_cast<int32_t>(payloadSize));
    KYX_LOG(kLogTrace, fn, "Try to encrypt %d bytes to %d byte\n", static_cast<int>(payloadSize),
            static_cast<int>(outSize));
    if (outSize > 0 && static_cast<uint64_t>(outSize) >= payloadSize &&
        static_cast<uint64_t>(outSize) - payloadSize <= kMaxFiller) {
      RCPtr<UIntBuffer> encrypted = NewUnfilledBuffer(room + static_cast<uint64_t>(outSize));
      int32_t result = -1;
      if (encrypted) {
        // Payload and zero filler are laid out in the final buffer and encrypted in place, so the
        // ciphertext already lies where the frame needs it.
        uint8_t* at = encrypted->data() + room;
        memcpy(at, payload, payloadSize);
        memset(at + payloadSize, 0, static_cast<uint64_t>(outSize) - payloadSize);  // filler
        result = encrypter_->Encrypt(at, outSize, at, outSize);
      }
      if (result < 1) {
        KYX_LOG(kLogError, fn, "Encrypt failed\n");
        return RCPtr<UIntBuffer>();
      }
      const uint32_t filler = static_cast<uint32_t>(outSize - payloadSize);
      // The filler count travels in the flags so that the receiver can cut it off after
      // decrypting. Bit 6 is set along with it: 5 filler bytes are stored as 5 | 64 = 69, and no
      // filler as 64.
      flags |= (filler | 64u) << kFillerShift;
      KYX_LOG(kLogTrace, fn, "Encrypt Len = %d padding = %d\n", static_cast<int>(outSize),
              static_cast<int>(filler));
      // This may release the compressed frame that `payload` points into, so `payload` must not be
      // read after this line. It is not: the new frame exists and has exactly the right size, so
      // neither branch below runs.
      frame = encrypted;
      payloadSize = static_cast<uint64_t>(outSize);
    }
  }

  // The length word covers header, hash field and payload but not the preamble, which the receiver
  // reads separately before it knows any length. The sum is made in 64 bits so that the limit test
  // sees an overflow.
  const uint64_t length = kHeaderSize + hashField + payloadSize;
  if (length > UINT32_MAX) {
    KYX_LOG(kLogError, fn, "channel(%s) failed to encode header.\n", channelName_.c_str());
    return RCPtr<UIntBuffer>();
  }
  if (!frame) {
    frame = NewUnfilledBuffer(room + payloadSize);
    if (!frame) {
      KYX_LOG(kLogError, fn, "channel(%s) failed to encode header.\n", channelName_.c_str());
      return RCPtr<UIntBuffer>();
    }
    memcpy(frame->data() + room, payload, payloadSize);
  } else if (frame->size() != room + payloadSize) {
    // The compressed frame was allocated for the worst case.
    frame = RCPtr<UIntBuffer>(new UIntBuffer(frame->TakeData(), room + payloadSize, true));
  }
  uint8_t* bytes = frame->data();
  // Object, sequence and command stay 0 in a context frame; the encoded context carries its own.
  // The words must be final at this point, as the hash below is taken over them.
  const uint32_t words[kHeaderWords] = {static_cast<uint32_t>(length), kVersion, flags, 0, 0, 0};
  if (integrity_) {
    uint8_t dataHash[kHashSize];
    uint8_t headerHash[kHashSize];
    // Hashes the payload as it will be sent, after compression and encryption, so the receiver can
    // reject a damaged frame before it decrypts anything.
    if (!CreateHMac(words, bytes + room, payloadSize, dataHash, headerHash)) {
      KYX_LOG(kLogError, fn, "channel(%s) failed to encode header.\n", channelName_.c_str());
      return RCPtr<UIntBuffer>();
    }
    if (miniRpc_) {
      memcpy(bytes + kHeaderSize, headerHash, kHashSize);
    } else {
      memcpy(bytes + kPreambleHeaderHash, headerHash, kHashSize);
      memcpy(bytes + kPreambleDataHash, dataHash, kHashSize);
      // Clears what the two hashes leave of the preamble; the buffer came unfilled from malloc and
      // would otherwise send old heap contents.
      memset(bytes + 2 * kHashSize, 0, kPreambleSize - 2 * kHashSize);
    }
  }
  PutWords(bytes + preamble, words);
  return frame;
}

// Writes just the header, and the hash behind it when the flag asks for one. The payload is read
// for its size and hash but not copied, so it may lie elsewhere: GetHeaderTail passes the caller's
// own blob. On a false return the header may be partly written and a new sequence number already
// used up.
bool SideChannelFrames::GetMiniRpcHeader(uint32_t type, uint32_t flags, uint32_t* sequence,
                                         uint32_t command, const RpcBlob* payload, uint8_t* header,
                                         uint32_t capacity, bool newSequence) {
  static const char fn[] = "SideChannelConnection::GetMiniRpcHeader()";
  const uint32_t need = (flags & kFlagHmac) != 0 ? kMiniRpcHeaderWithHash : kHeaderSize;
  if (sequence == nullptr || payload == nullptr || header == nullptr || capacity < need ||
      (payload->size != 0 && payload->data == nullptr)) {
    KYX_LOG(kLogError, fn, "Invalid parameters %d %d!\n", static_cast<int>(capacity),
            static_cast<int>(need));
    return false;
  }
  if (newSequence) *sequence = NextSequence();
  // The receiver gets the type back by shifting the flags word right by kTypeShift, so bits of
  // `flags` at or above that position would change the type it sees.
  const uint32_t words[kHeaderWords] = {
      need + payload->size, kVersion,  type << kTypeShift | kFlagMiniRpc | flags,
      objectHandle_.load(), *sequence, command};
  PutWords(header, words);
  if ((flags & kFlagHmac) != 0) {
    uint8_t dataHash[kHashSize];
    const uint8_t* data = payload->data;
    const uint64_t size = payload->size;
    static const char* const dataText[] = {"KyxCryptHashData blob failed 0x%lx\n"};
    if (!Sha256(fn, "CryptCreateHash (data) failed 0x%lx\n", &data, &size, dataText, 1,
                "KyxBCryptFinishHash failed 0x%lx\n", dataHash)) {
      return false;
    }
    static const char* const texts[5] = {"BCryptCreateHash hmac failed 0x%lx\n",
                                         "KyxCryptHashData (wire header) 0x%lx\n",
                                         "KyxBCryptHashData (wire header) failed 0x%lx\n",
                                         "KyxCryptHashData (header hmac key) failed 0x%lx\n",
                                         "KyxBCryptFinishHash (hmac) failed 0x%lx\n"};
    // Hashes `words` rather than the bytes just written, as HeaderHash does its own little-endian
    // layout. The result lands directly behind the header, where VerifyDataWith expects it.
    if (!HeaderHash(fn, words, dataHash, texts, header + kHeaderSize)) return false;
  }
  return true;
}

// Makes a complete MiniRPC frame in one malloc'd block. On success the caller owns out->data and
// must free it; on failure `out` is left as it was.
bool SideChannelFrames::GetStreamData(uint32_t type, uint32_t flags, uint32_t* sequence,
                                      uint32_t command, const RpcBlob* blob, RpcBlob* out,
                                      bool newSequence) {
  static const char fn[] = "SideChannelConnection::GetStreamData()";
  if (sequence == nullptr || blob == nullptr || out == nullptr ||
      (blob->size != 0 && blob->data == nullptr)) {
    KYX_LOG(kLogError, fn, "Invalid parameters!\n");
    return false;
  }
  // AES needs both a cipher and the option still set. A PCoIP channel, which has no ciphers, drops
  // the request and sends plain; other channels refuse, so a caller who asked for encryption does
  // not get plain bytes sent unnoticed.
  if ((flags & kFlagAes) != 0) {
    if (encrypter_ != nullptr && (options_ & kFlagAes) != 0) {
      // allowed
    } else if (pcoip_) {
      flags &= ~kFlagAes;
      KYX_LOG(kLogTrace, fn, "AES not required for vchan sidechannel\n");
    } else {
      KYX_LOG(kLogError, fn, "AES is not set 0x%08x 0x%08x %p\n", options_, flags,
              static_cast<void*>(encrypter_.get()));
      return false;
    }
  }
  if ((flags & kFlagSnappy) != 0 && compressor_ == nullptr) {
    KYX_LOG(kLogError, fn, "Need compression, but compressor is not setup yet\n");
    return false;
  }
  if ((flags & kFlagMiniRpc) == 0 || !miniRpc_) {
    KYX_LOG(kLogError, fn, "MiniRPC have to be supported!\n");
    return false;
  }
  flags &= ~kFillerBits;  // the filler count is this frame's own
  uint32_t headerSize = kHeaderSize;
  // The channel decides whether a hash is present, not the caller: the flag is forced on or off to
  // match. The header size is fixed here because the transforms below leave exactly that much room
  // in front.
  if (integrity_) {
    headerSize = kMiniRpcHeaderWithHash;
    flags |= kFlagHmac;
  } else {
    flags &= ~kFlagHmac;
  }

  const uint8_t* payload = blob->data;
  uint64_t payloadSize = blob->size;
  RCPtr<UIntBuffer> compressed;
  if ((flags & kFlagSnappy) != 0) {
    // Below the threshold the flag is cleared along with skipping the work; a flag left on would
    // make the receiver read the first payload bytes as a length.
    if (blob->size < kMinCompressSize) {
      KYX_LOG(kLogTrace, fn, "Data is too small(%d) turn off compression\n",
              static_cast<int>(blob->size));
      flags &= ~kFlagSnappy;
    } else {
      // Compression comes before encryption because ciphertext has no patterns left to compress.
      // Untransform undoes the two in the opposite order.
      const size_t most = compressor_->MaxCompressedLength(blob->data, blob->size);
      KYX_LOG(kLogTrace, fn, "Try compress %d alloc %d bytes\n", static_cast<int>(blob->size),
              static_cast<int>(headerSize + kSnappyLengthSize + most));
      compressed = NewUnfilledBuffer(headerSize + kSnappyLengthSize + most);
      uint32_t size = static_cast<uint32_t>(most);
      if (compressed && most <= UINT32_MAX &&
          compressor_->Compress(blob->data, blob->size,
                                compressed->data() + headerSize + kSnappyLengthSize, &size,
                                nullptr)) {
        PutBE32(compressed->data() + headerSize, blob->size);
        payload = compressed->data() + headerSize;
        payloadSize = kSnappyLengthSize + size;
        KYX_LOG(kLogTrace, fn, "Compression succeed orig=%d now=%d\n", static_cast<int>(blob->size),
                static_cast<int>(payloadSize));
      } else {
        // The raw blob is still at hand, and `payload` and `payloadSize` still describe it, so
        // dropping the buffer and the flag is enough to go on uncompressed.
        compressed = RCPtr<UIntBuffer>();
        flags &= ~kFlagSnappy;
        KYX_LOG(kLogDebug, fn, "Compression failed reset option to 0x%08x\n", flags);
      }
    }
  }

  // A compressed buffer already has room for the header and can serve as the frame. Encryption
  // replaces it with a buffer of its own; with neither step it stays empty and the blob is copied
  // further down.
  RCPtr<UIntBuffer> result = compressed;
  // Nothing to hide in an empty payload, and no cipher output for it: it
  // travels as it is rather than being refused.
  if (payloadSize == 0) flags &= ~kFlagAes;
  if ((flags & kFlagAes) != 0) {
    const int32_t outSize =
        payloadSize > INT32_MAX
            ? -1
            : encrypter_->GetEncryptOutSize(payload, static_cast<int32_t>(payloadSize));
    KYX_LOG(kLogTrace, fn, "Try encrypt %d bytes encLen=%d \n", static_cast<int>(payloadSize),
            static_cast<int>(outSize));
    // The cipher works with signed 32-bit sizes, hence the -1 for larger payloads. An output
    // smaller than the input, or filler beyond what the flags field may carry, could not be
    // described to the receiver.
    if (outSize <= 0 || static_cast<uint64_t>(outSize) < payloadSize ||
        static_cast<uint64_t>(outSize) - payloadSize > kMaxFiller) {
      KYX_LOG(kLogError, fn, "GetEncryptOutSize return %d %d\n", static_cast<int>(outSize),
              static_cast<int>(payloadSize));
      return false;
    }
    result = NewUnfilledBuffer(headerSize + static_cast<uint64_t>(outSize));
    int32_t written = -1;
    if (result) {
      uint8_t* at = result->data() + headerSize;
      memcpy(at, payload, payloadSize);
      memset(at + payloadSize, 0, static_cast<uint64_t>(outSize) - payloadSize);  // filler
      written = encrypter_->Encrypt(at, outSize, at, outSize);
    }
    if (written < 1) {
      KYX_LOG(kLogError, fn, "Encrypt failed\n");
      return false;
    }
    // If the cipher wants 32 bytes for a 20-byte payload, filler is 12 and the value stored is 12
    // | 64 = 76. The receiver decrypts 32 bytes and drops the last 12.
    const uint32_t filler = static_cast<uint32_t>(outSize - payloadSize);
    flags |= (filler | 64u) << kFillerShift;
    payloadSize = static_cast<uint64_t>(outSize);
    KYX_LOG(kLogTrace, fn, "Encrytion succeed, padding=%d\n", static_cast<int>(filler));
  }
  if (!result) {
    result = NewUnfilledBuffer(headerSize + payloadSize);
    if (!result) {
      KYX_LOG(kLogError, fn, "Out of memeory %d\n", static_cast<int>(headerSize + payloadSize));
      return false;
    }
    if (payloadSize != 0) memcpy(result->data() + headerSize, payload, payloadSize);
  }
  // GetMiniRpcHeader adds the two sizes in 32 bits, so the sum is tested here in 64 bits first.
  if (headerSize + payloadSize > UINT32_MAX) {
    KYX_LOG(kLogError, fn, "Failed to create MiniRPC header\n");
    return false;
  }
  // Describes the payload where it now lies in the frame, after both transforms, so that the hash
  // covers the bytes actually sent.
  RpcBlob placed{static_cast<uint32_t>(payloadSize), result->data() + headerSize};
  if (!GetMiniRpcHeader(type, flags, sequence, command, &placed, result->data(), headerSize,
                        newSequence)) {
    KYX_LOG(kLogError, fn, "Failed to create MiniRPC header\n");
    return false;
  }
  // The size stated is that of the frame, which may be less than what was allocated, since a
  // compressed buffer is sized for the worst case.
  out->size = static_cast<uint32_t>(headerSize + payloadSize);
  out->data = result->TakeData();
  return true;
}

// ---------------------------------------------------------------- receiving

bool SideChannelFrames::ReadHeader(SideChannelFrameReader* reader) {
  static const char fn[] = "SideChannelConnection::ReadHeader()";
  // A non-zero length word means that the header of the current frame is already in hand and its
  // body is still awaited. Reading again would take body bytes for a header.
  if (header_[kWordLength] != 0) return true;
  bool more = false;
  if (!miniRpc_ && integrity_ && !preambleRead_) {
    RCPtr<UIntBuffer> preamble = reader->ReadData(kPreambleSize, &more);
    if (!preamble) return more;
    if (preamble->size() != kPreambleSize) {
      KYX_LOG(kLogError, "SideChannelConnection::ReadDataIntegrityPreamble()",
              "Failed to read data integrity preamble (buffer=%p, bufferSize=%u)",
              static_cast<void*>(preamble->data()), static_cast<unsigned>(preamble->size()));
      return false;
    }
    memcpy(preamble_, preamble->data(), kPreambleSize);
    // Remembered because the reader has consumed these bytes: if the header has not come in yet,
    // the next call must go straight to it and not read a second preamble.
    preambleRead_ = true;
  }
  RCPtr<UIntBuffer> header = reader->ReadData(kHeaderSize, &more);
  if (!header) return more;
  if (header->size() != kHeaderSize) {
    KYX_LOG(kLogError, fn, "Failed to decode header.\n");
    return false;
  }
  GetWords(header->data(), header_);
  // Both flags belong to one frame: the next frame brings its own preamble, and this header has
  // yet to pass ReadChannel's checks.
  preambleRead_ = false;
  headerChecked_ = false;
  return more;
}

// Gives up the whole channel, not just one frame. After a bad length or hash the start of the next
// frame can no longer be relied on, so the state is cleared and connected_ makes further
// ReadChannel calls return at once.
void SideChannelFrames::Refuse(SideChannelFrameSink* sink) {
  memset(header_, 0, sizeof header_);
  preambleRead_ = false;
  connected_.store(false);
  sink->CloseConnection();
}

// Takes in at most one frame per call. The result says whether the reader has more, so the caller
// can call again; false also stands for a closed channel.
bool SideChannelFrames::ReadChannel(SideChannelFrameReader* reader, SideChannelFrameSink* sink) {
  static const char fn[] = "SideChannelConnection::ReadChannel()";
  if (!connected_.load()) return false;
  // A complete header goes on to its body even when nothing more waits: a
  // frame may have no body at all.
  const bool headerMore = ReadHeader(reader);
  if (header_[kWordLength] == 0) return headerMore;

  const uint32_t flags = header_[kWordFlags];
  // The body may take several calls to arrive, while the header needs checking once. The length is
  // tested before it is used to ask for a body, and its lower limit also guarantees that the
  // subtractions of header and hash size below cannot wrap.
  if (!headerChecked_) {
    const uint32_t least = (flags & kFlagHmac) != 0 ? kMiniRpcHeaderWithHash : kHeaderSize;
    const uint32_t length = header_[kWordLength];
    if (length < least || length > kMaxFrameSize) {
      KYX_LOG(kLogError, fn,
              "channel(%s) frame length %u outside %u..%u; closing side channel connection.\n",
              channelName_.c_str(), length, least, kMaxFrameSize);
      Refuse(sink);
      return false;
    }
    if (!VerifyIncomingHeader()) {
      KYX_LOG(kLogError, fn,
              "Data integrity check (header) failed; closing side channel connection.");
      Refuse(sink);
      return false;
    }
    headerChecked_ = true;
  }

  bool more = headerMore;
  // A length equal to kHeaderSize means no body, and an empty buffer stands in for it so that the
  // frame still goes through verification and delivery.
  const uint32_t bodySize = header_[kWordLength] - kHeaderSize;
  RCPtr<UIntBuffer> body = bodySize == 0 ? RCPtr<UIntBuffer>(new UIntBuffer(uint64_t{0}))
                                         : reader->ReadData(bodySize, &more);
  // The body is not complete yet. header_ and headerChecked_ keep their values, so the next call
  // skips straight to this read.
  if (!body) return more;
  if (!VerifyIncomingData(body)) {
    KYX_LOG(kLogError, fn,
            "Data integrity check (data buffer) failed; closing side channel connection.");
    Refuse(sink);
    return false;
  }
  const uint64_t skip = (flags & kFlagHmac) != 0 ? kHashSize : 0;
  RCPtr<UIntBuffer> payload;
  if ((flags & (kFlagAes | kFlagSnappy)) == 0) {
    // Behind a hash the payload becomes a view into `body` that owns nothing. Its pointer lies in
    // the middle of an allocation and could not be freed, and ProcessBuffer therefore does not
    // adopt it. `body` stays alive until this function returns.
    payload =
        skip == 0
            ? body
            : RCPtr<UIntBuffer>(new UIntBuffer(body->data() + skip, body->size() - skip, false));
  } else {
    payload = Untransform(fn, flags, body->data() + skip, body->size() - skip);
  }
  // A payload that could not be decrypted or decompressed is empty here. Its frame is skipped and
  // the channel stays open, because the frame's boundaries were sound.
  if (payload) ProcessBuffer(payload, sink);
  // Has to come after ProcessBuffer, which still reads flags, object, sequence and command from
  // header_. The zero length word makes the next call start a new frame.
  memset(header_, 0, sizeof header_);
  return more;
}

// Undoes encryption first and compression second, the reverse of sending. An empty result means
// that the payload has to be dropped. The input is only read, and with neither flag set the result
// would be a view into the caller's bytes.
RCPtr<UIntBuffer> SideChannelFrames::Untransform(const char* fn, uint32_t flags,
                                                 const uint8_t* data, uint64_t size) {
  RCPtr<UIntBuffer> current(new UIntBuffer(const_cast<uint8_t*>(data), size, false));
  if ((flags & kFlagAes) != 0 && decrypter_ == nullptr) {
    // Without a cipher the bytes cannot be read: they are not handed on as
    // if they were plain.
    KYX_LOG(kLogWarn, fn, "channel(%s) encrypted payload without a cipher dropped.\n",
            channelName_.c_str());
    return RCPtr<UIntBuffer>();
  }
  if ((flags & kFlagAes) != 0 && decrypter_ != nullptr) {
    const int32_t outSize =
        size > INT32_MAX ? -1 : decrypter_->GetDecryptOutSize(data, static_cast<int32_t>(size));
    KYX_LOG(kLogTrace, fn, "Try to decrypt data from %d to %d \n", static_cast<int>(size),
            static_cast<int>(outSize));
    if (outSize < 1) {
      KYX_LOG(kLogWarn, fn, "Get Decrypt size return %d \n", static_cast<int>(outSize));
      return RCPtr<UIntBuffer>();
    }
    const uint32_t filler = (flags >> kFillerShift) & kFillerMask;
    // A body that is not whole blocks, or a filler count beyond what was
    // decrypted, was not made by a peer: the frame is dropped.
    if (size % kCipherBlock != 0 || static_cast<uint64_t>(outSize) != size || filler > size) {
      KYX_LOG(kLogWarn, fn, "channel(%s) encrypted payload of %u bytes with %u filler refused.\n",
              channelName_.c_str(), static_cast<unsigned>(size), filler);
      return RCPtr<UIntBuffer>();
    }
    RCPtr<UIntBuffer> plain = NewUnfilledBuffer(static_cast<uint64_t>(outSize));
    const int32_t written =
        plain ? decrypter_->Decrypt(data, static_cast<int32_t>(size), plain->data(), outSize) : -1;
    // The filler is cut off the decrypted length, so that length must not be the smaller one or
    // the subtraction would wrap. With 32 bytes written and 12 of filler, 20 remain.
    if (written < 1 || static_cast<uint32_t>(written) < filler) {
      KYX_LOG(kLogWarn, fn, "Decrypt Error!\n");
      return RCPtr<UIntBuffer>();
    }
    KYX_LOG(kLogTrace, fn, "Decrypt Len = %d padding = %d\n", static_cast<int>(written),
            static_cast<int>(filler));
    // Moves the decrypted bytes into a buffer with the shorter size instead of copying them. The
    // filler stays in the allocation, beyond the stated end.
    current = RCPtr<UIntBuffer>(
        new UIntBuffer(plain->TakeData(), static_cast<uint64_t>(written) - filler, true));
  }
  if ((flags & kFlagSnappy) != 0) {
    if (compressor_ == nullptr || current->size() < kSnappyLengthSize ||
        current->size() - kSnappyLengthSize > UINT32_MAX) {
      KYX_LOG(kLogWarn, fn, "Cannot compressed payload\n");
      return RCPtr<UIntBuffer>();
    }
    // `block` points into `current`, so `current` may be replaced only after Uncompress has
    // finished.
    const uint8_t* block = current->data() + kSnappyLengthSize;
    const uint32_t blockSize = static_cast<uint32_t>(current->size() - kSnappyLengthSize);
    const uint32_t stated = GetBE32(current->data());
    KYX_LOG(kLogTrace, fn, "Uncompressed data size : %d \n", static_cast<int>(stated));
    const uint32_t own = compressor_->UncompressedLength(block, blockSize);
    // The size in front of the block and the size inside it must agree, and the limit is applied
    // before the allocation, so a small frame cannot ask for an output larger than kMaxFrameSize.
    if (stated != own || stated > kMaxFrameSize) {
      KYX_LOG(kLogWarn, fn,
              "channel(%s) stated uncompressed size %u differs from the block's %u.\n",
              channelName_.c_str(), stated, own);
      return RCPtr<UIntBuffer>();
    }
    RCPtr<UIntBuffer> plain = NewUnfilledBuffer(stated);
    uint32_t capacity = stated;
    if (!plain || !compressor_->Uncompress(block, blockSize, plain->data(), &capacity)) {
      KYX_LOG(kLogWarn, fn, "Cannot compressed payload\n");
      return RCPtr<UIntBuffer>();
    }
    current = plain;
  }
  return current;
}

void SideChannelFrames::ProcessBuffer(const RCPtr<UIntBuffer>& payload,
                                      SideChannelFrameSink* sink) {
  static const char fn[] = "SideChannelConnection::ProcessBuffer()";
  if (!payload || sink == nullptr) return;
  // Belongs to this function until it is handed to the sink. A failed decode deletes it here;
  // after ProcessMessage nothing in this function frees it, so that duty lies with the sink.
  auto* context = new ChannelCtx();
  const uint32_t flags = header_[kWordFlags];
  KYX_LOG(kLogTrace, fn, "channel(%s) type(%s) ctx(%d) size(%d)\n", channelName_.c_str(),
          (flags & kFlagMiniRpc) != 0 ? "MiniRPC" : "context",
          static_cast<int>(context->GetContextId()), static_cast<int>(payload->size()));
  // The frame's own flag chooses the format. In a MiniRPC frame type, ids and command come from
  // header_ and the payload becomes a single blob parameter; in a context frame all of them come
  // out of the XDR data.
  if ((flags & kFlagMiniRpc) != 0) {
    context->SetType(flags >> kTypeShift);
    context->SetObjectAndRequestId(header_[kWordObject], header_[kWordSequence]);
    context->SetCommand(header_[kWordCommand]);
    Variant blob;
    if (payload->ownsData() && payload->size() != 0 && payload->size() <= UINT32_MAX) {
      // The payload's own bytes become the parameter.
      _KYX_RPC_VARIANT raw{};
      raw.type = KYX_VT_BLOB;
      raw.value.blob.size = static_cast<uint32_t>(payload->size());
      raw.value.blob.data = payload->TakeData();
      blob.Adopt(&raw);
    } else {
      // Reached for an empty payload or one that is a view into a body, whose pointer must not be
      // adopted.
      RpcBlob bytes{static_cast<uint32_t>(payload->size()), payload->data()};
      blob = Variant(&bytes);
    }
    context->AppendParam(blob);
  } else {
    XdrCodec codec;
    codec.InitDecode(payload->data(), static_cast<uint32_t>(payload->size()), false);
    // The size is tested before the decoder runs, because InitDecode was given only the low 32
    // bits of it.
    if (payload->size() > UINT32_MAX || XdrChannelCtx(&codec, context) == 0) {
      KYX_LOG(kLogError, fn, "Decode message failed \n");
      delete context;
      return;
    }
  }
  sink->ProcessMessage(context);
}

// ---------------------------------------------------------------- stream data

bool SideChannelFrames::GetHeaderTailSize(uint32_t flags, int64_t dataSize, uint32_t* headerSize,
                                          uint32_t* tailSize) {
  static const char fn[] = "SideChannelConnection::GetHeaderTailSize()";
  // The margin of 64 keeps RoundUp4 from wrapping near the top of the 32-bit range.
  if (headerSize == nullptr || tailSize == nullptr || dataSize < 0 || dataSize > UINT32_MAX - 64) {
    KYX_LOG(kLogError, fn, "Invalid parameters!\n");
    return false;
  }
  // A compressed or encrypted payload changes its size and bytes, so it cannot be sent from the
  // caller's own buffer with sizes worked out in advance.
  if ((flags & kTransformBits) != 0) {
    KYX_LOG(kLogError, fn, "Please call GetStreamData directly!\n");
    return false;
  }
  if ((flags & kFlagMiniRpc) != 0 && miniRpc_) {
    *headerSize = integrity_ ? kMiniRpcHeaderWithHash : kHeaderSize;
    *tailSize = 0;
    KYX_LOG(kLogTrace, fn, "MiniRPC headerLen = %d tail = %d\n", static_cast<int>(*headerSize), 0);
  } else {
    // The tail fills the blob up to a multiple of four and adds the trailer. For 5 bytes of data
    // it is 3 + kEmulatedTrailer, for 8 bytes just kEmulatedTrailer.
    const uint32_t size = static_cast<uint32_t>(dataSize);
    *headerSize = integrity_ ? kEmulatedHeaderWithPreamble : kEmulatedHeaderSize;
    *tailSize = RoundUp4(size) - size + kEmulatedTrailer;
  }
  // Marks that the sizes were asked for; GetHeaderTail refuses to run while this is 0. It does not
  // use the value itself but works out its needs from the blob again.
  headerSize_ = *headerSize;
  return true;
}

// Writes what surrounds a blob that stays in the caller's memory. MiniRPC needs just a header;
// otherwise the bytes imitate an XDR-encoded one-way context with the blob as its single
// parameter.
bool SideChannelFrames::GetHeaderTail(uint32_t flags, uint32_t* sequence, uint32_t command,
                                      const RpcBlob* blob, uint8_t* header, int32_t headerCapacity,
                                      uint8_t* tail, int32_t tailCapacity) {
  static const char fn[] = "SideChannelConnection::GetHeaderTail()";
  if (headerSize_ == 0) {
    KYX_LOG(kLogError, fn, "Please query Header and Tail size before call this function\n");
    return false;
  }
  if ((flags & kTransformBits) != 0) {
    KYX_LOG(kLogError, fn, "Please call GetStreamData directly!\n");
    return false;
  }
  if ((flags & kFlagMiniRpc) != 0 && miniRpc_) {
    return GetMiniRpcHeader(kCtxTypeOneWay, integrity_ ? kFlagHmac : 0, sequence, command, blob,
                            header, headerCapacity < 0 ? 0 : static_cast<uint32_t>(headerCapacity),
                            true);
  }
  // The limit on the blob size leaves room for header, prefix, rounding and trailer to be added in
  // 32 bits without wrapping.
  if (sequence == nullptr || blob == nullptr || header == nullptr || tail == nullptr ||
      (blob->size != 0 && blob->data == nullptr) || blob->size > UINT32_MAX - 256) {
    KYX_LOG(kLogError, fn, "Invalid parameters!\n");
    return false;
  }
  const uint32_t preamble = integrity_ ? kPreambleSize : 0;
  const uint32_t headerNeed = preamble + kEmulatedHeaderSize;
  const uint32_t tailNeed = RoundUp4(blob->size) - blob->size + kEmulatedTrailer;
  if (headerCapacity < 0 || static_cast<uint32_t>(headerCapacity) < headerNeed ||
      tailCapacity < 0 || static_cast<uint32_t>(tailCapacity) < tailNeed) {
    KYX_LOG(kLogError, fn, "No enough space to hold header[%d] and tail[%d] \n",
            static_cast<int>(headerNeed), static_cast<int>(tailNeed));
    return false;
  }
  *sequence = NextSequence();
  // From here on `h` is the start of the header proper, with the preamble, if there is one, before
  // it. The length word counts from `h`, the same as in Build.
  uint8_t* h = header + preamble;
  const uint32_t words[kHeaderWords] = {
      kHeaderSize + emulated::kPrefixAfterHeader + RoundUp4(blob->size) + kEmulatedTrailer,
      kVersion,
      0,
      0,
      0,
      0};
  PutWords(h, words);
  // The order must match the offsets that GetDataInfo checks: marker and type, then object,
  // sequence and command each after a type tag, then one parameter with an empty name and the
  // blob's tag and size. The blob's bytes follow from the caller's buffer.
  const uint32_t prefix[] = {emulated::kContextMarker,
                             kCtxTypeOneWay,
                             emulated::kValueCount,
                             emulated::kVariantUInt32,
                             objectHandle_.load(),
                             emulated::kVariantUInt32,
                             *sequence,
                             emulated::kVariantUInt32,
                             command,
                             1,
                             emulated::kVariantString,
                             0,
                             emulated::kVariantBlob,
                             blob->size};
  static_assert(sizeof prefix == emulated::kPrefixAfterHeader);
  for (size_t i = 0; i < sizeof prefix / sizeof prefix[0]; ++i) {
    PutBE32(h + kHeaderSize + 4 * i, prefix[i]);
  }
  // Must come before the hashing, which reads the tail. The zeros serve both as rounding and as
  // trailer.
  memset(tail, 0, tailNeed);
  if (integrity_) {
    uint8_t dataHash[kHashSize];
    // The pieces are hashed in the order they are sent. The receiver hashes the same bytes as one
    // continuous body and gets the same digest.
    const uint8_t* parts[] = {h + kHeaderSize, blob->data, tail};
    const uint64_t sizes[] = {emulated::kPrefixAfterHeader, blob->size, tailNeed};
    static const char* const texts[] = {"KyxCryptHashData till Blob failed 0x%lx\n",
                                        "KyxCryptHashData blob failed 0x%lx\n",
                                        "KyxCryptHashData tail failed 0x%lx\n"};
    if (!Sha256(fn, "BCryptCreateHash failed 0x%lx\n", parts, sizes, texts, 3,
                "KyxBCryptFinishHash (data) failed 0x%lx\n", dataHash)) {
      return false;
    }
    static const char* const headerTexts[5] = {
        "CryptCreateHash hmac failed 0x%lx\n", "KyxCryptHashData (wire header) failed 0x%lx\n",
        "KyxCryptHashData (data hash) failed 0x%lx\n", "KyxCryptHashData (hmac key) failed 0x%lx\n",
        "KyxBCryptFinishHash(hmac) failed 0x%lx\n"};
    if (!HeaderHash(fn, words, dataHash, headerTexts, header + kPreambleHeaderHash)) return false;
    memcpy(header + kPreambleDataHash, dataHash, kHashSize);
    memset(header + 2 * kHashSize, 0, kPreambleSize - 2 * kHashSize);
  }
  return true;
}

// Total bytes of a frame, counted from its first byte. With a preamble the length word lies
// kPreambleSize further on and does not include the preamble, so a length of 100 gives 100 +
// kPreambleSize. The result is 0 for a null frame or a sum that would overflow. The caller must
// already hold the bytes up to the end of the length word.
uint32_t SideChannelFrames::GetDataSize(const uint8_t* frame) {
  if (frame == nullptr) {
    KYX_LOG(kLogError, "SideChannelConnection::GetDataSize()", "Invalid parameters!\n");
    return 0;
  }
  if (!miniRpc_ && integrity_) {
    const uint32_t length = GetBE32(frame + kPreambleSize);
    return length > UINT32_MAX - kPreambleSize ? 0 : length + kPreambleSize;
  }
  return GetBE32(frame);
}

uint32_t SideChannelFrames::GetMinimalSize() {
  if (miniRpc_) return kHeaderSize;
  // In this mode the length word lies behind the preamble, so the plain header size would not
  // reach it.
  return integrity_ ? kMinimalWithPreamble : kHeaderSize;
}

// Reads a frame that is complete in memory. With newBuffer false the payload points into `frame`
// and lives only as long as it; with true a successful call returns malloc'd bytes that the caller
// frees. The flag is set before the checks, so it means something only when the call succeeds.
bool SideChannelFrames::GetDataInfo(const uint8_t* frame, uint32_t* sequence, uint32_t* type,
                                    uint32_t* command, bool* newBuffer, RpcBlob* payload) {
  static const char fn[] = "SideChannelConnection::GetDataInfo()";
  if (frame == nullptr || sequence == nullptr || type == nullptr || command == nullptr ||
      payload == nullptr) {
    KYX_LOG(kLogError, fn, "Invalid parameters!\n");
    return false;
  }
  // Byte 8 is the third header word, the flags. Without MiniRPC a preamble may lie there instead,
  // and such frames are read as plain contexts, so the flags count as 0.
  const uint32_t flags = miniRpc_ ? GetBE32(frame + 8) : 0;
  if (newBuffer != nullptr) *newBuffer = (flags & (kFlagSnappy | kFlagAes)) != 0;
  if ((flags & kFlagMiniRpc) != 0) {
    return GetMiniRpcDataInfo(frame, sequence, type, command, payload);
  }
  if ((flags & (kFlagSnappy | kFlagAes)) != 0) {
    KYX_LOG(kLogError, fn, "MiniRPC has to be supported.\n");
    return false;
  }
  const uint32_t preamble = (!miniRpc_ && integrity_) ? kPreambleSize : 0;
  const uint8_t* h = frame + preamble;
  uint32_t words[kHeaderWords];
  GetWords(h, words);
  // The order of the tests below matters: the blob size is read only after the length is known to
  // reach that far. A length of kContextFrameMinimum + 8 allows a blob of at most 8 bytes.
  const uint32_t length = words[kWordLength];
  // The frame's bytes are only as many as its length says: the fields read
  // below must lie inside them.
  if (length < kContextFrameMinimum || length > kMaxFrameSize ||
      GetBE32(h + emulated::kDataTypeOffset + 4) > length - kContextFrameMinimum) {
    KYX_LOG(kLogError, fn, "Frame length %u cannot hold a data frame\n", length);
    return false;
  }
  // Header first, then body: the first check proves the data hash in the preamble, which the
  // second relies on.
  if (preamble != 0) {
    if (!VerifyHeaderWith(words, frame)) {
      KYX_LOG(kLogError, fn, "Verifying incoming data header failed \n");
      return false;
    }
    if (!VerifyDataWith(words, frame, h + kHeaderSize, length - kHeaderSize)) {
      KYX_LOG(kLogError, fn, "Verifying incoming data data failed \n");
      return false;
    }
  }
  struct Field {
    const char* label;
    uint32_t offset;
    uint32_t expected;
  };
  // Compares one word at an offset counted from the header, and logs both values when they differ.
  auto check = [&](const Field& f) {
    const uint32_t found = GetBE32(h + f.offset);
    if (found == f.expected) return true;
    KYX_LOG(kLogError, fn, "%s get %08X exp %08X \n", f.label, found, f.expected);
    return false;
  };
  if (!check({"RPC_FMT", emulated::kMarkerOffset, emulated::kContextMarker})) return false;
  const uint32_t contextType = GetBE32(h + emulated::kTypeOffset);
  if (contextType != kCtxTypeRequest && contextType != kCtxTypeOneWay) {
    KYX_LOG(kLogDebug, fn, "Recv %d not request or post\n", static_cast<int>(contextType));
    return false;
  }
  // Accepts exactly the shape that GetHeaderTail writes, with one unnamed blob parameter. The
  // fixed offsets used below hold only for that shape, so a context with other parameters must be
  // turned away rather than read at the wrong places.
  static const Field fields[] = {
      {"# of contexts", emulated::kValueCountOffset, emulated::kValueCount},
      {"context 1 type", emulated::kObjectTypeOffset, emulated::kVariantUInt32},
      {"context 2 type", emulated::kSequenceTypeOffset, emulated::kVariantUInt32},
      {"Request Cmd type", emulated::kCommandTypeOffset, emulated::kVariantUInt32},
      {"Expect Single parameter", emulated::kParamCountOffset, 1},
      {"Type ofname param", emulated::kNameTypeOffset, emulated::kVariantString},
      {"The name of param", emulated::kNameTypeOffset + 4, 0},
      {"Data type", emulated::kDataTypeOffset, emulated::kVariantBlob},
  };
  for (const Field& f : fields) {
    if (!check(f)) return false;
  }
  *type = contextType;
  *sequence = GetBE32(h + emulated::kSequenceTypeOffset + 4);
  *command = GetBE32(h + emulated::kCommandTypeOffset + 4);
  // No copy is made. The size was tested against the frame length above, so the payload ends
  // before the trailer.
  payload->size = GetBE32(h + emulated::kDataTypeOffset + 4);
  payload->data = const_cast<uint8_t*>(h + emulated::kDataOffset);
  return true;
}

// On failure type, sequence and command may already be filled in, as they are set before the hash
// is checked; a caller must go by the return value.
bool SideChannelFrames::GetMiniRpcDataInfo(const uint8_t* frame, uint32_t* sequence, uint32_t* type,
                                           uint32_t* command, RpcBlob* payload) {
  static const char fn[] = "SideChannelConnection::GetMiniRpcDataInfo()";
  if (frame == nullptr || sequence == nullptr || type == nullptr || command == nullptr ||
      payload == nullptr) {
    KYX_LOG(kLogError, fn, "Invalid parameters!\n");
    return false;
  }
  uint32_t words[kHeaderWords];
  GetWords(frame, words);
  const uint32_t flags = words[kWordFlags];
  // The payload starts behind the hash field if there is one. The length must reach at least that
  // far, or the size worked out below would wrap.
  const uint32_t offset = (flags & kFlagHmac) != 0 ? kMiniRpcHeaderWithHash : kHeaderSize;
  const uint32_t length = words[kWordLength];
  if (length < offset || length > kMaxFrameSize) {
    KYX_LOG(kLogError, fn, "Frame length %u cannot hold a data frame\n", length);
    return false;
  }
  *type = flags >> kTypeShift;
  *sequence = words[kWordSequence];
  *command = words[kWordCommand];
  // Passes the body including its hash field, since VerifyDataWith expects the hash in front of
  // the data. This comes before any decryption.
  if (!VerifyDataWith(words, nullptr, frame + kHeaderSize, length - kHeaderSize)) {
    KYX_LOG(kLogError, fn, "Verifying incoming data failed \n");
    return false;
  }
  const uint8_t* data = frame + offset;
  const uint32_t size = length - offset;
  // An untransformed payload is handed out as a view into the frame, matching the false that
  // GetDataInfo put in newBuffer.
  if ((flags & (kFlagSnappy | kFlagAes)) == 0) {
    payload->size = size;
    payload->data = const_cast<uint8_t*>(data);
    return true;
  }
  KYX_LOG(kLogTrace, fn, "Try to decrypt %d to %d \n", static_cast<int>(size),
          static_cast<int>(size));
  RCPtr<UIntBuffer> plain = Untransform(fn, flags, data, size);
  // Read before TakeOrCopy, which may strip the buffer of its data. A payload that comes out empty
  // is still a success with a non-null pointer, as both allocators reserve at least one byte; null
  // therefore means failure alone.
  const uint64_t plainSize = plain ? plain->size() : 0;
  uint8_t* bytes = plain ? TakeOrCopy(plain) : nullptr;
  if (bytes == nullptr) {
    // The caller would otherwise take an empty payload for the frame's data.
    KYX_LOG(kLogError, fn, "Payload of %u bytes could not be decrypted or decompressed\n", size);
    payload->size = 0;
    payload->data = nullptr;
    return false;
  }
  payload->size = static_cast<uint32_t>(plainSize);
  payload->data = bytes;
  KYX_LOG(kLogTrace, fn, "Decrypt %d bytes payload = %d\n", static_cast<int>(size),
          static_cast<int>(payload->size));
  return true;
}

}  // namespace kyx
