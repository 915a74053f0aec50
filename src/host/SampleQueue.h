#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

namespace brevonix
{
    /** A queue of floats: appended at the back, removed from the front. Storage
        is reserved up front so the audio thread does not allocate while the
        queue stays within what was reserved. */
    class SampleQueue
    {
    public:
        void reset (int capacity)
        {
            storage.assign ((size_t) std::max (capacity, 1), 0.0f);
            count = 0;
        }

        void clear() noexcept { count = 0; }
        int size() const noexcept { return count; }
        const float* data() const noexcept { return storage.data(); }

        void append (const float* samples, int n)
        {
            if (n <= 0)
                return;
            if ((size_t) (count + n) > storage.size())
                storage.resize ((size_t) (count + n) * 2);   // only for blocks longer than announced
            std::memcpy (storage.data() + count, samples, (size_t) n * sizeof (float));
            count += n;
        }

        void appendZeros (int n)
        {
            if (n <= 0)
                return;
            if ((size_t) (count + n) > storage.size())
                storage.resize ((size_t) (count + n) * 2);
            std::fill_n (storage.data() + count, n, 0.0f);
            count += n;
        }

        /** Copies the first n samples out and removes them; the rest moves to the front. */
        void pop (float* destination, int n) noexcept
        {
            n = std::min (n, count);
            if (destination != nullptr)
                std::memcpy (destination, storage.data(), (size_t) n * sizeof (float));
            count -= n;
            std::memmove (storage.data(), storage.data() + n, (size_t) count * sizeof (float));
        }

    private:
        std::vector<float> storage;
        int count = 0;
    };
}
