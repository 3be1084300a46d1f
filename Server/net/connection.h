// The life of one accepted connection socket inside its connection process.
#ifndef DV_CONNECTION_H
#define DV_CONNECTION_H

#include <chrono>
#include <cstddef>

namespace dv {

// A client that stops reading is dropped after this long without progress.
inline constexpr std::chrono::seconds kSendTimeout{30};
// After the response, what the client still sends is read and dropped for at
// most this long and this much, so that unread bytes never turn the close
// into a reset that destroys the response on its way.
inline constexpr std::chrono::milliseconds kDrainTime{2000};
inline constexpr std::size_t kDrainBytes = std::size_t{64} << 20;

// Options of an accepted connection: the send time-out.
void connection_prepare(int sock);

// What the end of the request told about the client's further sending.
enum class client_input {
    // The request was complete and announced no body: nothing more is due.
    complete,
    // A body, a bad request or anything else: more bytes may be on the way.
    may_follow,
};

// Ends the response: shuts down the sending side, drains what the client
// still sends (bounded by kDrainTime and kDrainBytes; at once when the
// client has closed) and closes the socket. When nothing more is due and
// nothing is waiting to be read, the socket is closed at once: closing then
// cannot reset the connection.
void connection_finish(int sock, client_input input = client_input::may_follow);

}  // namespace dv

#endif
