// The demo gateway's state and behaviour, apart from HTTP: accounts and credits, models,
// quotes, tasks driven by time, the ledger, notifications, uploads, artifacts and signed
// download links. Every public operation takes the lock, brings the tasks up to date with the
// clock and returns the HTTP status and body to answer with.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "renderer.h"

namespace lvg::demo {

// A non-negative decimal integer of at most maxDigits digits; nullopt otherwise.
std::optional<int64_t> parseDecimal(const std::string& s, size_t maxDigits);

struct Options {
  int64_t stepMs = 500;      // time between two task states
  int64_t quoteTtlS = 600;   // lifetime of a quote
  int64_t linkTtlS = 300;    // lifetime of a download link
  int64_t credits = 1000;    // starting balance
  size_t maxQuotes = 10000;  // quotes kept (live or recently expired); the oldest go first
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json; charset=utf-8";
};

// Query parameters of the list endpoints, as they came (nullopt when absent).
struct Page {
  std::optional<std::string> limit;
  std::optional<std::string> offset;
};

// What the GET of a download link resolves to: an error to answer, or the artifact to send.
struct Download {
  Reply error;  // status 200 when the artifact is to be sent
  std::string artifactId;
  std::string mediaType;
  Drawing drawing;
};

// Builds the error envelope {"error":{"code","message"}}.
Reply errorReply(int status, std::string_view code, std::string_view message);

class Gateway {
 public:
  // The renderer draws artifacts for their size and digest; it must outlive the gateway's
  // use by the server and be stopped before the gateway goes.
  Gateway(Options options, Renderer& renderer);

  Reply me();
  Reply models();
  Reply quote(std::string_view body);
  // idempotencyKey is nullopt when the header is missing.
  Reply submit(const std::optional<std::string>& idempotencyKey, std::string_view body);
  Reply task(const std::string& id);
  Reply cancel(const std::string& id);
  Reply ledger(const Page& page);
  Reply files(const Page& page);
  Reply notifications(const Page& page);
  Reply readNotification(const std::string& id);
  // A received upload: the part's file name and its bytes.
  Reply upload(const std::string& filename, const std::string& bytes);
  Reply downloadLink(const std::string& id);
  // The GET of a download link: authorised by exp and sig alone. The bytes are not drawn here.
  Download content(const std::string& id, const std::optional<std::string>& exp,
                   const std::optional<std::string>& sig);

  static constexpr size_t kUploadLimit = 10 * 1024 * 1024;
  // Uploaded assets kept (their descriptions; the bytes are not kept); the oldest go first.
  static constexpr size_t kMaxAssets = 1000;
  // An expired quote is still known (answered "expired") this long, then forgotten.
  static constexpr int64_t kExpiredQuoteKeepMs = 3600 * 1000;
  // Expired entries forgotten by one request at most, so that no request pays for a backlog.
  static constexpr size_t kSweepStep = 256;

 private:
  enum class Outcome { kSucceed, kFail, kReview };

  struct Quote {
    std::string id;
    std::string model;
    std::string kind;
    std::string resolution;
    int64_t duration = 0;
    std::string seed;  // what the artifact is drawn from: a hash of model, parameters and prompt
    Outcome outcome = Outcome::kSucceed;
    int64_t credits = 0;
    int64_t createdMs = 0;
    int64_t expiresMs = 0;
    std::string usedBy;  // the idempotency key of the submission that took it
  };

  struct Task {
    std::string id;
    std::string quoteId;
    std::string model;
    std::string kind;
    std::string resolution;
    int64_t duration = 0;
    std::string seed;
    int64_t credits = 0;
    Outcome outcome = Outcome::kSucceed;
    int64_t createdMs = 0;
    std::vector<std::pair<std::string, int64_t>> history;  // states reached, with their times
    bool finished = false;
    std::string artifactId;
    // The artifact's size and digest, published by the renderer; a task that succeeds stays
    // in "transferring" until they are known.
    bool drawn = false;
    int64_t size = 0;
    std::string sha256;
    int64_t drawnMs = 0;
  };

  struct Artifact {
    std::string id;
    std::string taskId;
    std::string kind;
    std::string mediaType;
    std::string seed;  // the bytes are drawn again from it for downloads
    int64_t size = 0;
    std::string sha256;
    uint32_t width = 0;
    uint32_t height = 0;
    int64_t frames = 1;
    int64_t createdMs = 0;
    int64_t expiresMs = 0;
  };

  struct Asset {
    std::string id;
    std::string filename;
    std::string mediaType;
    int64_t size = 0;
    std::string sha256;
    int64_t createdMs = 0;
  };

  struct LedgerEntry {
    std::string id;
    std::string type;
    std::string taskId;
    int64_t amount = 0;
    int64_t balance = 0;
    int64_t reserved = 0;
    int64_t atMs = 0;
  };

  struct Notification {
    std::string id;
    std::string type;
    std::string taskId;
    std::string title;
    std::string message;
    int64_t atMs = 0;
    bool read = false;
    int64_t readMs = 0;
  };

  void advanceAll(int64_t now);
  void advance(Task& t, int64_t now);
  int64_t finishMs(const Task& t) const;
  void dropExpired(int64_t now);
  static Drawing drawingOf(const std::string& kind, const std::string& resolution, int64_t duration,
                           const std::string& seed);
  void publishDrawn(const std::string& taskId, int64_t size, std::string sha256);
  std::vector<std::pair<std::string, int64_t>> schedule(const Task& t) const;
  void settle(Task& t, const std::string& state, int64_t at);
  std::string taskDocument(const Task& t) const;
  std::string currentState(const Task& t) const { return t.history.back().first; }
  void addLedger(const std::string& type, const std::string& taskId, int64_t amount, int64_t at);
  void notify(const Task& t, const std::string& state, int64_t at);
  void makeArtifact(Task& t, int64_t at);
  bool artifactAvailable(const Artifact& a, int64_t now) const { return now < a.expiresMs; }

  template <class T, class F>
  Reply listPage(const Page& page, const std::vector<T>& items, F&& write);

  const Options options_;
  Renderer& renderer_;
  const std::string linkSecret_;
  std::mutex mu_;
  int64_t balance_ = 0;
  int64_t reserved_ = 0;
  std::map<std::string, Quote> quotes_;
  std::deque<std::string> quoteOrder_;  // oldest first; quotes expire in this order
  std::map<std::string, Task> tasks_;
  std::vector<std::string> unfinished_;             // tasks not yet settled, in submission order
  std::map<std::string, std::string> idempotency_;  // key -> task ID
  std::map<std::string, Artifact> artifacts_;
  std::deque<std::string> artifactOrder_;  // oldest first; artifacts expire in this order
  std::map<std::string, Asset> assets_;
  std::deque<std::string> assetOrder_;  // oldest first
  std::vector<LedgerEntry> ledger_;
  std::vector<Notification> notifications_;
};

}  // namespace lvg::demo
