#pragma once
// Small helpers shared by the platform tests: WAV files made on the spot,
// environment variables set for one test, temporary folders, and waiting for
// callbacks that arrive on other threads.

#include <sndfile.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace brimvale::platform::test {

// Writes interleaved float samples as a 32-bit float WAV (exact round trip).
inline void write_wav(const std::filesystem::path& file, const std::vector<float>& samples, int rate, int channels) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
    sf_close(f);
}

// Sets (or with nothing, unsets) an environment variable until destruction.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("bv-platform-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Collects values from any thread; a test waits until a condition holds.
template <typename T>
class Collector {
public:
    void add(T value) {
        {
            std::lock_guard g(lock_);
            items_.push_back(std::move(value));
        }
        changed_.notify_all();
    }
    std::vector<T> items() const {
        std::lock_guard g(lock_);
        return items_;
    }
    // Waits (at most 10 s, far beyond any healthy delivery) until `done` holds.
    bool wait_until(const std::function<bool(const std::vector<T>&)>& done) {
        std::unique_lock g(lock_);
        return changed_.wait_for(g, std::chrono::seconds(10), [&] { return done(items_); });
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<T> items_;
};

}  // namespace brimvale::platform::test
