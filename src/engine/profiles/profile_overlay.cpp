#include "engine/profiles/profile_overlay.hpp"

#include "app/app_handle.hpp"
#include "engine/inference/engine_state.hpp"
#include "engine/profiles/profiles.hpp"
#include "log/log.hpp"
#include "settings/settings_cache.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace brimvale::engine::profiles {
namespace {

constexpr auto kLog = "brimvale_lib::engine::profiles";
constexpr auto kProfileChanged = "bv:profile_changed";

bool names_recogniser(const Profile& p) { return p.override_asr && !p.service.empty(); }

}  // namespace

// The overlay's state, shared with the handles of the dictations that laid
// a profile over the settings.
struct ProfileOverlay::Slot {
    // The profile applied to the running dictation.
    struct Record {
        std::string name;
        OverrideList applied;
        OverrideList replaced;  // what the settings cache's overrides held for each applied key before (null: nothing)
        // The profile chose a recogniser, so the active engine was switched
        // and is recomputed from the global service on restore. A profile
        // without one never touches the active engine.
        bool switched_engine = false;
        // Which dictation laid it over the settings (see begin_for_dictation).
        std::uint64_t owner = 0;
    };

    // Ends the override of one dictation when that dictation is let go; a
    // newer dictation's override is left alone.
    class Lease {
    public:
        Lease(std::shared_ptr<Slot> slot, std::uint64_t owner) : slot_(std::move(slot)), owner_(owner) {}
        ~Lease() { slot_->take_back(owner_); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

    private:
        std::shared_ptr<Slot> slot_;
        std::uint64_t owner_;
    };

    // Puts back what the record replaced and tells the interface.
    static void put_back(const Record& record) {
        (void)settings_cache::apply_setting_overrides(record.replaced);
        if (record.switched_engine) {
            inference::set_active_engine(inference::engine_kind_for_service(settings_cache::get_str("service", "whisper-cpp")));
        }
        log::info(kLog, "Profile '{}' override restored to globals", record.name);
        app::emit_event(kProfileChanged, no_profile_payload());
    }

    // Puts back the record `owner` laid, unless another replaced it.
    void take_back(std::uint64_t owner) {
        std::optional<Record> taken;
        {
            std::lock_guard guard(lock);
            if (record && record->owner == owner) taken.swap(record);
        }
        if (taken) put_back(*taken);
    }

    mutable std::mutex lock;
    std::optional<Record> record;
    std::uint64_t last_owner = 0;
};

ProfileOverlay::ProfileOverlay() : slot_(std::make_shared<Slot>()) {}

ProfileOverlay::~ProfileOverlay() = default;

void ProfileOverlay::apply_for_recording() {
    if (!settings_cache::get_bool("profiles_enabled", false)) return;
    auto effective = resolve_effective_profile();
    if (!effective) return;
    const Profile& p = effective->profile;

    Slot::Record record;
    record.name = p.name;
    record.applied = build_profile_overrides(p);
    record.replaced = settings_cache::apply_setting_overrides(record.applied);
    record.switched_engine = names_recogniser(p);
    if (record.switched_engine) inference::set_active_engine(inference::engine_kind_for_service(p.service));
    log::info(kLog, "Profile '{}' ({}) applied for recording: service={}, model={}", p.name,
              source_name(effective->source), p.service, p.model);
    {
        std::lock_guard guard(slot_->lock);
        slot_->record = std::move(record);
    }
    app::emit_event(kProfileChanged, profile_payload(*effective));
}

void ProfileOverlay::restore() {
    std::optional<Slot::Record> record;
    {
        std::lock_guard guard(slot_->lock);
        record.swap(slot_->record);
    }
    if (record) Slot::put_back(*record);
}

std::shared_ptr<void> ProfileOverlay::begin_for_dictation() {
    restore();
    apply_for_recording();
    std::lock_guard guard(slot_->lock);
    if (!slot_->record) return nullptr;
    slot_->record->owner = ++slot_->last_owner;
    return std::make_shared<Slot::Lease>(slot_, slot_->record->owner);
}

void ProfileOverlay::reapply() {
    OverrideList applied;
    {
        std::lock_guard guard(slot_->lock);
        if (!slot_->record) return;
        applied = slot_->record->applied;
    }
    (void)settings_cache::apply_setting_overrides(applied);
}

bool ProfileOverlay::active() const {
    std::lock_guard guard(slot_->lock);
    return slot_->record.has_value();
}

}  // namespace brimvale::engine::profiles
