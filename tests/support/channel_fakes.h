#pragma once
// Messages and a message factory that record what the channels do with them.
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_array.hpp>

#include "framework/message.h"
#include "framework/network_message_factory.h"
#include "framework/serializable_message.h"
#include "util/trelkendpoint.h"

namespace trelk {
namespace test {

// A message that serialises to the given bytes and claims `size` of them.
struct BytesMessage : Message, SerializableMessage {
  BytesMessage(std::string b, int s) : Message(AutomataId(), AutomataId()), bytes(std::move(b)), size(s) {}
  explicit BytesMessage(std::string b) : BytesMessage(b, static_cast<int>(b.size())) {}
  int messageBufferSize() const override { return size; }
  boost::shared_array<unsigned char> toBuffer() const override {
    boost::shared_array<unsigned char> out(new unsigned char[bytes.size() + 1]);
    std::memcpy(out.get(), bytes.data(), bytes.size());
    return out;
  }
  const std::string bytes;
  const int size;
};

// Not serialisable.
struct PlainMessage : Message {
  PlainMessage() : Message(AutomataId(), AutomataId()) {}
};

// Records every call; `make` decides the message (empty: dropped).
class RecordingFactory : public NetworkMessageFactory {
 public:
  struct Call {
    std::string bytes;
    trelk::Endpoint from;
  };
  boost::shared_ptr<Message> createMessage(const unsigned char* data, size_t size, trelk::Endpoint endpoint) override {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(Call{bytes, endpoint});
    }
    return make ? make(bytes) : nullptr;
  }
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }
  std::function<boost::shared_ptr<Message>(const std::string&)> make;

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace test
}  // namespace trelk
