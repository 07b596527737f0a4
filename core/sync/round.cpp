// One sync round in both directions, and the news listener's long poll.

#include "core/sync/round.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/base/civil_date.hpp"
#include "core/base/clock.hpp"
#include "core/base/paths.hpp"
#include "core/files/attach.hpp"

namespace kiv_core::sync {

// ---------------------------------------------------------------------------
// Sharing the store

namespace {

// The store, held by one step of the round. A store file found gone from
// its path meanwhile (by the step, or by a look of another thread) is let
// go before the store is handed on.
class Held {
 public:
  // The mutex is taken here and stays held until the object dies, so the named guard in a block
  // marks how long the store may be used.
  explicit Held(LockedStore& shared) : guard_(shared.mutex), store_(&shared.store) {}
  // The source is left with a null store, so when a Held travels through a Result only its last
  // owner runs finish_leaving.
  Held(Held&& other) noexcept
      : guard_(std::move(other.guard_)), store_(std::exchange(other.store_, nullptr)) {}
  Held& operator=(Held&&) = delete;
  ~Held() {
    // This body runs before the members are destroyed, so the mutex is still held while the store
    // lets its file go.
    if (store_ && guard_.owns_lock()) store_->finish_leaving();
  }
  // A poisoned store is handed on untouched.
  void let_alone() { store_ = nullptr; }

 private:
  std::unique_lock<std::mutex> guard_;
  store::Store* store_;
};

// Takes the mutex first and asks for poison second, so the answer cannot be older than the lock.
// An unset `poisoned` callback counts as not poisoned. On failure the local Held still unlocks the
// mutex, but let_alone keeps its destructor from touching the store.
Result<Held> lock(LockedStore& shared) {
  Held held(shared);
  if (shared.poisoned && shared.poisoned()) {
    held.let_alone();
    return fail(std::string(kPoisoned));
  }
  return held;
}

}  // namespace

// Reads meta "sync_after" as a decimal int64 and falls back to 0 when it is absent or malformed:
// "+12" gives 12, "-5" gives -5, "12x" and "" give 0. A cursor of 0 makes the next pull ask for
// all items above 0 again.
Result<int64_t> read_cursor(store::Store& store) {
  auto value = KIV_TRY(store.meta("sync_after"));
  if (!value) return int64_t{0};
  std::string_view s = *value;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return int64_t{0};
  // Read as unsigned so that "-9223372036854775808" fits.
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // The text is all digits by now, so this catches a number too large for 64 bits.
  if (ec != std::errc() || ptr != s.data() + s.size()) return int64_t{0};
  if (negative) {
    // A negative value may reach 2^63, one more than INT64_MAX. The subtraction is done unsigned,
    // where 0 - 2^63 wraps to 2^63, the bit pattern of INT64_MIN; negating a signed value could
    // overflow.
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return int64_t{0};
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return int64_t{0};
  return static_cast<int64_t>(magnitude);
}

// ---------------------------------------------------------------------------
// The sync round

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Callers pass at most four characters already known to be digits, so neither a parse error nor an
// overflow can occur.
int to_int(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// An attachment whose file this device has not sent yet.
struct Upload {
  std::string id;
  std::string stored_path;
  std::filesystem::path full_path;
};

Result<std::vector<Upload>> pending_uploads(store::Store& store,
                                            const std::filesystem::path& files_dir) {
  // The rows are collected first, so the statement is finished before the loop below reads the
  // store again for each attachment.
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto st = KIV_TRY(store.conn().prepare(
        "SELECT id, path FROM attachments WHERE deleted = 0 AND path IS NOT NULL"));
    while (KIV_TRY(st.step())) rows.emplace_back(st.text(0), st.text(1));
  }
  std::vector<Upload> out;
  for (auto& [id, path] : rows) {
    // The mark's presence decides, not its value. It is set for files sent, files too large to
    // send and files received from other devices.
    if (KIV_TRY(store.meta("file_up:" + id))) continue;
    // Such a row is skipped without a mark, so it is looked at again in every round.
    if (!path_pieces(path)) continue;
    std::string full = KIV_TRY(attach::path(store, files_dir.string(), id));
    out.push_back(Upload{id, path, std::filesystem::path(full)});
  }
  return out;
}

// True while the relay's last "full" report is younger than the pause. A missing or unreadable
// time counts as not full, so uploads are tried again rather than blocked for good.
bool files_full_now(const std::optional<std::string>& full_at) {
  if (!full_at) return false;
  auto at = parse_rfc3339(*full_at);
  if (!at) return false;
  return clock::now_ms() - *at < kFilesFullPauseSeconds * 1000;
}

}  // namespace

std::optional<int64_t> parse_rfc3339(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)
  if (t.size() < 20) return std::nullopt;
  // The length test above covers every fixed index used here, up to the two digits of the seconds
  // at 17 and 18.
  if (!all_digits(t.substr(0, 4)) || t[4] != '-' || !all_digits(t.substr(5, 2)) || t[7] != '-' ||
      !all_digits(t.substr(8, 2)) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
      !all_digits(t.substr(11, 2)) || t[13] != ':' || !all_digits(t.substr(14, 2)) ||
      t[16] != ':' || !all_digits(t.substr(17, 2)))
    return std::nullopt;
  int year = to_int(t.substr(0, 4));
  unsigned month = static_cast<unsigned>(to_int(t.substr(5, 2)));
  unsigned day = static_cast<unsigned>(to_int(t.substr(8, 2)));
  int hour = to_int(t.substr(11, 2)), minute = to_int(t.substr(14, 2));
  int second = to_int(t.substr(17, 2));
  // Second 60 is let through for leap seconds. The sum below carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (month < 1 || month > 12 || day < 1 || day > civil_date::days_in_month(year, month) ||
      hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  size_t i = 19;
  int64_t millis = 0;
  if (i < t.size() && t[i] == '.') {
    size_t start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return std::nullopt;
    // Keeps milliseconds only: ".5" is padded to "500" and gives 500, ".123456" is cut to 123.
    std::string frac(t.substr(start, std::min<size_t>(3, i - start)));
    while (frac.size() < 3) frac += '0';
    millis = to_int(frac);
  }
  int64_t offset_minutes = 0;
  // The rest of the text must be exactly the zone, so anything trailing after it fails the whole
  // parse.
  std::string_view zone = t.substr(i);
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && all_digits(zone.substr(1, 2)) &&
             zone[3] == ':' && all_digits(zone.substr(4, 2))) {
    int oh = to_int(zone.substr(1, 2)), om = to_int(zone.substr(4, 2));
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = (oh * 60 + om) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // The offset is subtracted to reach UTC: 2024-01-01T00:00:00+02:00 has an offset of 120 minutes
  // and becomes 2023-12-31T22:00:00Z.
  int64_t secs = civil_date::days_from_civil(year, month, day) * 86400 + hour * 3600 +
                 minute * 60 + second - offset_minutes * 60;
  return secs * 1000 + millis;
}

Result<Session> open_session(LockedStore& shared) {
  std::optional<Config> cfg;
  std::string device;
  {
    auto guard = KIV_TRY(lock(shared));
    cfg = KIV_TRY(config(shared.store));
    if (!cfg) return fail(std::string(kNotOn));
    device = shared.store.device();
  }
  Client client = KIV_TRY(Client::make(cfg->url, cfg->key, device));
  // The client was made from copies of these values, so they can be moved out now; moving them
  // before Client::make would hand it empty strings.
  return Session{std::move(*cfg), std::move(device), std::move(client)};
}

Result<size_t> push_unsent(LockedStore& shared, Session& session) {
  std::vector<store::RemoteChange> unsent;
  int64_t watermark = 0;
  {
    auto guard = KIV_TRY(lock(shared));
    auto [changes, mark] = KIV_TRY(shared.store.unsynced());
    unsent = std::move(changes);
    watermark = mark;
  }
  if (unsent.empty()) return size_t{0};
  // Every batch is sealed before the first request.
  std::vector<std::string> sealed;
  // Cuts the list into consecutive ranges, the last one possibly shorter: with a batch size of 3,
  // seven changes go out as 0-3, 3-6 and 6-7.
  for (size_t start = 0; start < unsent.size(); start += kBatchChanges) {
    size_t end = std::min(unsent.size(), start + kBatchChanges);
    std::vector<store::RemoteChange> chunk(unsent.begin() + static_cast<ptrdiff_t>(start),
                                           unsent.begin() + static_cast<ptrdiff_t>(end));
    sealed.push_back(KIV_TRY(seal(session.config.key, chunk)));
  }
  // If a later batch fails, the earlier ones are already on the relay but nothing is marked, so
  // the next round sends them all again.
  for (const auto& batch : sealed)
    KIV_TRY_CTX(session.client.push_changes(batch), "sending changes");
  {
    auto guard = KIV_TRY(lock(shared));
    // Uses the watermark read together with the changes, not a fresh one, because the store may
    // have gained changes while the lock was released.
    KIV_TRY(shared.store.mark_synced(watermark));
  }
  return unsent.size();
}

Status upload_files(LockedStore& shared, Session& session,
                    const std::optional<std::filesystem::path>& files_dir, SyncCounts& counts) {
  bool full;
  {
    auto guard = KIV_TRY(lock(shared));
    full = files_full_now(KIV_TRY(shared.store.meta("files_full_at")));
  }
  // Without a files folder nothing would be uploaded anyway, so the full state is not reported.
  counts.files_full = full && files_dir.has_value();
  if (!files_dir || full) return {};

  std::vector<Upload> uploads;
  {
    auto guard = KIV_TRY(lock(shared));
    uploads = KIV_TRY(pending_uploads(shared.store, *files_dir));
  }
  for (const auto& up : uploads) {
    std::error_code ec;
    uint64_t size = std::filesystem::file_size(up.full_path, ec);
    if (ec) continue;  // missing: a later round tries again
    // A file over the limit skips the upload but still reaches the mark at the end of the loop,
    // uncounted, so later rounds do not consider it again.
    if (size <= kMaxFileBytes) {
      std::string bytes = KIV_TRY(kiv_core::paths::read_file(up.full_path.string(), kMaxFileBytes));
      FileBlob blob{up.id, up.stored_path, base64_encode(bytes)};
      bytes.clear();
      std::string sealed = KIV_TRY(seal_json(session.config.key, compact(blob.to_json())));
      PushOutcome outcome = KIV_TRY_CTX(session.client.push_file(sealed), "sending a file");
      if (outcome.full) {
        {
          auto guard = KIV_TRY(lock(shared));
          // The refused file gets no "file_up:" mark, so it and the files after it are pending
          // again once the pause is over.
          KIV_TRY(shared.store.set_meta("files_full_at", store::now_iso()));
        }
        counts.files_full = true;
        break;
      }
      ++counts.files;
    }
    // Marked only after the relay accepted the file. If the round ends between the two, the file
    // is sent a second time rather than lost.
    auto guard = KIV_TRY(lock(shared));
    KIV_TRY(shared.store.set_meta("file_up:" + up.id, std::string("1")));
  }
  return {};
}

Status pull_pages(LockedStore& shared, Session& session,
                  const std::optional<std::filesystem::path>& files_dir, SyncCounts& counts) {
  bool merged = false;  // apply_remote ran for a page
  for (;;) {
    int64_t cursor;
    {
      auto guard = KIV_TRY(lock(shared));
      // Read anew for each page, since the previous pass stored its cursor in the store.
      cursor = KIV_TRY(read_cursor(shared.store));
    }
    std::vector<PullItem> items = KIV_TRY_CTX(session.client.pull(cursor), "fetching changes");
    if (items.empty()) break;
    const int64_t start = cursor;
    int64_t highest = start;
    // The whole page is checked before any item is opened or saved, so a page that makes no
    // progress has no effect.
    for (const auto& item : items) highest = std::max(highest, item.seq);
    if (highest <= start)
      return fail(Error("the sync server sent nothing above the cursor " + std::to_string(start) +
                        " in a non-empty page")
                      .context("fetching changes"));

    std::vector<store::RemoteChange> batch;
    std::vector<std::string> received_files;
    for (const auto& item : items) {
      // Raised before the device test, so this device's own items also move the cursor. A page
      // holding only own items would otherwise be served again.
      cursor = std::max(cursor, item.seq);
      if (item.device == session.device) continue;
      auto sealed = base64_decode(item.blob);
      if (!sealed) return fail(std::string(kBadData));
      std::string plain = KIV_TRY(open_json(session.config.key, *sealed));
      // A change batch is a JSON array; a file is an object.
      if (!plain.empty() && plain[0] == '[') {
        auto changes = KIV_TRY(store::RemoteChange::parse_batch(plain));
        batch.insert(batch.end(), std::make_move_iterator(changes.begin()),
                     std::make_move_iterator(changes.end()));
      } else {
        Json value = KIV_TRY(parse_json(plain));
        FileBlob blob = KIV_TRY(FileBlob::from_json(value));
        if (files_dir) {
          // Files are written before the cursor is stored. If a later item fails, the page is
          // pulled again and its files are saved again.
          KIV_TRY(save_file(*files_dir, blob));
          received_files.push_back(blob.file);
        }
      }
    }

    size_t applied;
    {
      auto guard = KIV_TRY(lock(shared));
      // Runs even when the batch is empty, for example for a page of own items, which is why
      // `merged` can be set for every page.
      applied = KIV_TRY(shared.store.apply_remote(batch));
      for (const auto& id : received_files) {
        // Marks the received file as present on the relay, so upload_files does not send it back.
        KIV_TRY(shared.store.set_meta("file_up:" + id, std::string("1")));
        ++counts.files;
      }
      // Stored after the changes and marks: an error in either leaves the old cursor, and the next
      // round fetches this page again instead of skipping it.
      KIV_TRY(shared.store.set_meta("sync_after", std::to_string(cursor)));
    }
    counts.pulled += batch.size();
    counts.applied += applied;
    merged = true;
  }
  // Changes kept back for a clock too far ahead are merged by the first
  // merge after their time has come, also in a round that pulled nothing.
  if (!merged) {
    auto guard = KIV_TRY(lock(shared));
    if (KIV_TRY(shared.store.held_count()) > 0)
      counts.applied += KIV_TRY(shared.store.apply_remote({}));
  }
  return {};
}

Status stamp_last_sync(LockedStore& shared, const SyncCounts& counts) {
  // `applied` is not tested, so a round that only merged held-back changes leaves "sync_last" as
  // it was.
  if (counts.pushed > 0 || counts.pulled > 0 || counts.files > 0) {
    auto guard = KIV_TRY(lock(shared));
    KIV_TRY(shared.store.set_meta("sync_last", store::now_iso()));
  }
  return {};
}

// The first failing step returns its error and the counts gathered so far are dropped; "sync_last"
// is then not written either.
Result<SyncCounts> run_with_files(LockedStore shared,
                                  const std::optional<std::filesystem::path>& files_dir) {
  SyncCounts counts;
  Session session = KIV_TRY(open_session(shared));
  counts.pushed = KIV_TRY(push_unsent(shared, session));
  KIV_TRY(upload_files(shared, session, files_dir, counts));
  KIV_TRY(pull_pages(shared, session, files_dir, counts));
  KIV_TRY(stamp_last_sync(shared, counts));
  return counts;
}

Result<bool> wait_for_news(LockedStore shared) {
  std::optional<Config> cfg;
  int64_t cursor = 0;
  std::string device;
  {
    auto guard = KIV_TRY(lock(shared));
    cfg = KIV_TRY(config(shared.store));
    if (!cfg) return fail(std::string(kNotOn));
    cursor = KIV_TRY(read_cursor(shared.store));
    device = shared.store.device();
  }
  Client client = KIV_TRY(Client::make(cfg->url, cfg->key, device));
  // The long poll runs with the lock released. It only reports whether there is news; the cursor
  // stays unchanged until a round pulls.
  return client.wait(cursor);
}

}  // namespace kiv_core::sync
