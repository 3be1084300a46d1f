// A short text made from the current second (a time stamp), made again only
// when the second or the time zone has changed: a connection that answers
// many requests in a second would otherwise convert and format the same
// time for each of them.
#ifndef CM_SECOND_TEXT_H
#define CM_SECOND_TEXT_H

#include <cstddef>
#include <ctime>
#include <string_view>

namespace cm {

// What a local time depends on besides the second: the zone that tzset()
// last set (its name and its offset).
struct time_zone_key {
    const char* name = nullptr;
    long offset = 0;
    bool operator==(const time_zone_key&) const = default;
};
inline time_zone_key local_zone() { return {tzname[0], timezone}; }

template <std::size_t Capacity>
class second_text {
public:
    // The text for now in zone; make(buffer, Capacity) writes it and
    // returns its length, 0 when it could not (then nothing is kept and the
    // result is empty, so the caller takes its longer way).
    template <typename Make>
    std::string_view get(std::time_t now, time_zone_key zone, Make make) {
        if (!valid_ || now != at_ || !(zone == zone_)) {
            length_ = make(text_, Capacity);
            valid_ = length_ != 0 && length_ < Capacity;
            if (!valid_) return {};
            at_ = now;
            zone_ = zone;
        }
        return {text_, length_};
    }

private:
    std::time_t at_ = 0;
    time_zone_key zone_;
    bool valid_ = false;
    std::size_t length_ = 0;
    char text_[Capacity] = {};
};

}  // namespace cm

#endif
