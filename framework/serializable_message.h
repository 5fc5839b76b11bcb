#pragma once
// Messages that a network channel turns into bytes before it sends them.
#include <boost/shared_array.hpp>

class SerializableMessage {
 public:
  virtual ~SerializableMessage() {}
  // Bytes that toBuffer gives; -1 when there is nothing to send.
  virtual int messageBufferSize() const = 0;
  // The serialised message, messageBufferSize() bytes long.
  virtual boost::shared_array<unsigned char> toBuffer() const = 0;
};
