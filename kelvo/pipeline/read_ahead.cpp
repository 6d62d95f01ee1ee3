#include "kelvo/pipeline/read_ahead.h"

namespace kelvo::pipeline {

bool read_ahead_reader::read_ahead()
{
    if (ended_)
        return false;
    std::unique_ptr<streams::frame_samples> frame;
    if (!inner_.read(frame)) {
        ended_ = true;
        return false;
    }
    held_.push_back(std::move(frame));
    return true;
}

bool read_ahead_reader::read(std::unique_ptr<streams::frame_samples>& into)
{
    if (!held_.empty()) {
        // The held frame takes the place of the slot offered, which goes with the old one.
        into = std::move(held_.front());
        held_.pop_front();
        return true;
    }
    if (ended_)
        return false;
    if (!inner_.read(into)) {
        ended_ = true;
        return false;
    }
    return true;
}

} // namespace kelvo::pipeline
