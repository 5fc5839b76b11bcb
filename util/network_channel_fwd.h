#pragma once
// The actor framework's channel, named here so that endpoints can refer back to the channel
// that received a datagram. The runtime base only holds it weakly and compares identities.
class NetworkChannel;
