#include "transfer/download.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <random>

#include "gateway/curl_api.h"
#include "platform/files.h"
#include "util/escape.h"
#include "util/file.h"
#include "util/fs.h"
#include "util/json_record.h"
#include "util/sha256.h"
#include "util/unicode.h"

namespace lvg::transfer {
namespace {

namespace json = util::json;

constexpr std::string_view kFilesPrefix = "/v1/files/";

// The record of the download-link answer; members of other names are ignored.
struct DownloadLink {
  std::string URL;
  struct {
    std::string ID;
    std::string SHA256;
    int64_t Size = 0;
  } Artifact;
};

bool decodeLink(std::string_view data, DownloadLink& link) {
  json::Fields artifact;
  artifact.text("id", &link.Artifact.ID)
      .text("sha256", &link.Artifact.SHA256)
      .integer("size", &link.Artifact.Size);
  return json::Fields()
      .text("url", &link.URL)
      .custom("artifact", [&](const json::Value& v) { return artifact.decode(v); })
      .decode(data);
}

// The directory part of the target as written, so that the temporary file lands in the very
// directory the link will be made in (no lexical cleaning: "link/.." must stay physical).
std::string dirOf(const std::string& target) {
  size_t slash = util::lastSeparator(target);
  if (slash == std::string::npos) {
    return "";
  }
  std::string dir = target.substr(0, slash);
  while (!dir.empty() && platform::isSeparator(dir.back(), platform::nativePathStyle())) {
    dir.pop_back();
  }
  return dir + "/";
}

// Receives the artifact: each byte goes into the digest and, gathered into pieces of 256 KiB
// (libcurl hands the body over in much smaller ones), to the temporary file. At most size + 1
// bytes are taken, and the transfer ends as soon as they are in, so an over-long body shows up
// in the count without being read further. The temporary file is created only once the answer
// is a success. The bytes received so far go to `progress` (when given) on every tick.
class ArtifactSink : public gateway::BodySink {
 public:
  static constexpr size_t kPiece = size_t{256} * 1024;

  ArtifactSink(std::string target, platform::DirRef dir, int64_t size, util::Sha256 digest,
               util::TransferObserver* progress, std::string_view id)
      : target_(std::move(target)),
        dir_(dir),
        limit_(static_cast<uint64_t>(size) + 1),
        digest_(std::move(digest)),
        progress_(progress),
        id_(id) {}

  bool onStatus(int status) override {
    if (status / 100 != 2) {
      return false;
    }
    auto created = util::TempFile::create(dirOf(target_), ".lvg-download-", ".tmp", dir_);
    if (!created) {
      createError_ = util::propagate(created.error(), "无法在目标目录创建临时文件: ");
      return false;
    }
    tmp_.emplace(std::move(*created));
    pending_.reserve(kPiece);
    return true;
  }

  bool write(const char* data, size_t len) override {
    if (!tmp_) {
      err_ = "no temporary file";
      return false;
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(len, limit_ - count_));
    if (!digest_.update(data, take)) {
      err_ = "sha256 failed";
      return false;
    }
    pending_.append(data, take);
    count_ += take;
    if (pending_.size() >= kPiece && !flush()) {
      return false;
    }
    // Byte size + 1 already decides the outcome: waiting for more, for the close or for the
    // deadline would only delay the count message.
    if (count_ == limit_) {
      cutOff_ = true;
      return false;
    }
    return true;
  }

  // Writes what is gathered; false (with the reason kept) when the write fails.
  bool flush() {
    if (pending_.empty()) {
      return true;
    }
    if (auto written = tmp_->write(pending_); !written) {
      err_ = written.error().text();
      return false;
    }
    written_ += pending_.size();
    pending_.clear();
    startWriteback();
    return true;
  }

  std::string errorText() const override { return err_; }
  void onTick() override {
    if (progress_ != nullptr) {
      progress_->transfer("下载", id_, count(), static_cast<int64_t>(limit_ - 1));
    }
  }
  std::string digestHex() { return digest_.finishHex(); }

  const std::optional<util::Error>& createError() const { return createError_; }
  const std::string& error() const { return err_; }
  bool cutOff() const { return cutOff_; }
  int64_t count() const { return static_cast<int64_t>(count_); }
  util::TempFile& file() { return *tmp_; }

 private:
  // Hands the written data to the disk as it arrives, so that the fsync before publication
  // has little left to do. Advisory only: a failure here shows up in the fsync.
  void startWriteback() {
    constexpr uint64_t kStep = uint64_t{8} * 1048576;
    if (written_ - writebackFrom_ >= kStep) {
      platform::startWriteback(tmp_->fd(), static_cast<int64_t>(writebackFrom_),
                               static_cast<int64_t>(written_ - writebackFrom_));
      writebackFrom_ = written_;
    }
  }

  std::string target_;
  platform::DirRef dir_;
  std::optional<util::TempFile> tmp_;
  std::string pending_;
  uint64_t limit_;
  uint64_t count_ = 0;
  uint64_t written_ = 0;
  uint64_t writebackFrom_ = 0;
  bool cutOff_ = false;
  std::string err_;
  std::optional<util::Error> createError_;
  util::Sha256 digest_;
  util::TransferObserver* progress_;
  std::string_view id_;
};

struct UriDeleter {
  void operator()(UriUriA* u) const { uriFreeUriMembersA(u); }
};

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether a raw path is an escaping that can be sent as it is: every byte is unreserved, a
// sub-delimiter, ":", "@", "/", or part of a %XX escape.
bool validPathEscaping(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos) {
      continue;
    }
    if (c == '%' && i + 2 < raw.size() && isHexDigit(raw[i + 1]) && isHexDigit(raw[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// Escapes a decoded path: letters, digits, - _ . ~ $ & + , / : ; = @ stay.
std::string escapePath(std::string_view path) { return util::percentEscape(path, "-_.~$&+,/:;=@"); }

bool present(const UriTextRangeA& r) { return r.first != nullptr; }

std::string decodePath(std::string_view raw) {
  std::string decoded(raw);
  const char* end = uriUnescapeInPlaceExA(decoded.data(), URI_FALSE, URI_BR_DONT_TOUCH);
  decoded.resize(static_cast<size_t>(end - decoded.data()));
  return decoded;
}

// The link's path placed on the origin, composed by the URI library from the origin's scheme,
// host and port, the path's segments and the link's query as it stands (a bare "?" included,
// which libcurl's URL API would drop). Nothing of the link can reach the authority: it only
// supplies path segments and the query.
std::optional<std::string> composeOnOrigin(const std::string& origin, const std::string& path,
                                           const UriUriA& link) {
  UriUriA base;
  const char* errorPos = nullptr;
  if (uriParseSingleUriA(&base, origin.c_str(), &errorPos) != URI_SUCCESS) {
    return std::nullopt;
  }
  std::unique_ptr<UriUriA, UriDeleter> baseOwner(&base);
  UriUriA segments;
  if (uriParseSingleUriA(&segments, path.c_str(), &errorPos) != URI_SUCCESS) {
    return std::nullopt;
  }
  std::unique_ptr<UriUriA, UriDeleter> segmentsOwner(&segments);
  if (present(segments.scheme) || present(segments.hostText) || present(segments.query) ||
      present(segments.fragment) || segments.absolutePath != URI_TRUE) {
    return std::nullopt;
  }

  UriUriA out{};
  out.scheme = base.scheme;
  out.hostText = base.hostText;
  out.portText = base.portText;
  out.hostData.ipFuture = base.hostData.ipFuture;
  if (base.hostData.ip6 != nullptr) {
    // Written back as the origin wrote it, inside its brackets.
    out.hostData.ipFuture = base.hostText;
  } else {
    out.hostData.ip4 = base.hostData.ip4;
  }
  out.pathHead = segments.pathHead;
  out.pathTail = segments.pathTail;
  out.absolutePath = URI_TRUE;
  out.query = link.query;
  out.owner = URI_FALSE;  // every range points into the three parsed texts
  int chars = 0;
  if (uriToStringCharsRequiredA(&out, &chars) != URI_SUCCESS) {
    return std::nullopt;
  }
  std::string url(static_cast<size_t>(chars) + 1, '\0');
  int written = 0;
  if (uriToStringA(url.data(), &out, chars + 1, &written) != URI_SUCCESS) {
    return std::nullopt;
  }
  url.resize(std::strlen(url.c_str()));
  return url;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { gateway::curl().url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// A URL as the transfer itself will read it: libcurl's parse with the flags it applies to
// CURLOPT_URL when the path is sent as is.
CurlUrl curlParse(const std::string& url) {
  CurlUrl u(gateway::curl().url());
  constexpr unsigned int kFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;
  if (!u || gateway::curl().url_set(u.get(), CURLUPART_URL, url.c_str(), kFlags) != CURLUE_OK) {
    return nullptr;
  }
  return u;
}

// One part of a parsed URL; nullopt when the URL has none.
std::optional<std::string> curlPart(const CurlUrl& u, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  if (gateway::curl().url_get(u.get(), part, &text, flags) != CURLUE_OK || text == nullptr) {
    return std::nullopt;
  }
  std::string out(text);
  gateway::curl().free(text);
  return out;
}

// Whether libcurl reads `url` as a request to exactly the origin's scheme, host and port,
// without user information or fragment, for the decoded path `path` and the query `query`
// (empty: none, or a bare "?").
bool landsOnOrigin(const std::string& url, const std::string& origin, const std::string& path,
                   std::string_view query) {
  CurlUrl got = curlParse(url);
  CurlUrl want = curlParse(origin);
  if (!got || !want) {
    return false;
  }
  for (CURLUPart part :
       {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_FRAGMENT}) {
    if (curlPart(got, part)) {
      return false;
    }
  }
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_ZONEID}) {
    if (curlPart(got, part) != curlPart(want, part)) {
      return false;
    }
  }
  auto port = curlPart(got, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port || port != curlPart(want, CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    return false;
  }
  auto sentPath = curlPart(got, CURLUPART_PATH);
  if (!sentPath || decodePath(*sentPath) != path) {
    return false;
  }
  return curlPart(got, CURLUPART_QUERY).value_or("") == query;
}

}  // namespace

bool isHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

util::Result<std::string> resolveFileURL(const gateway::Client& client, std::string_view link) {
  UriUriA parsed;
  const char* errorPos = nullptr;
  if (uriParseSingleUriExA(&parsed, link.data(), link.data() + link.size(), &errorPos) !=
      URI_SUCCESS) {
    return util::plainError("下载链接无法解析");
  }
  std::unique_ptr<UriUriA, UriDeleter> owner(&parsed);
  // An empty authority ("///x") names no host; its slashes then belong to the path, which
  // fails the prefix test below.
  const bool host =
      (present(parsed.hostText) && parsed.hostText.afterLast > parsed.hostText.first) ||
      present(parsed.portText);
  if (present(parsed.scheme) || host || present(parsed.userInfo)) {
    return util::plainError("下载链接必须是相对地址");
  }
  // Without scheme and authority the path is everything up to the query or the fragment.
  std::string_view rawPath = link.substr(0, link.find_first_of("?#"));
  std::string decoded = decodePath(rawPath);
  if (decoded.size() < kFilesPrefix.size() || !decoded.starts_with(kFilesPrefix)) {
    return util::plainError("下载链接必须指向同源的 /v1/files/ 路径");
  }
  bool fragment = present(parsed.fragment) && parsed.fragment.afterLast > parsed.fragment.first;
  if (decoded.find("..") != std::string::npos || fragment) {
    return util::plainError("下载链接路径非法");
  }
  // A raw path that does not begin with "/" ("%2Fv1%2Ffiles...") cannot follow the authority as
  // it is; it is sent in the escaped form of its decoded path.
  std::string path = rawPath.starts_with('/') && validPathEscaping(rawPath) ? std::string(rawPath)
                                                                            : escapePath(decoded);
  std::string_view query;
  if (present(parsed.query)) {
    query = std::string_view(parsed.query.first,
                             static_cast<size_t>(parsed.query.afterLast - parsed.query.first));
  }
  // The transfer gets only a URL that libcurl itself reads as the origin plus this path.
  auto url = composeOnOrigin(client.origin(), path, parsed);
  if (!url || !landsOnOrigin(*url, client.origin(), decoded, query)) {
    return util::plainError("下载链接无法解析");
  }
  return *url;
}

util::Status publishNoClobber(const std::string& tmpPath, const std::string& target) {
  return publishNoClobberAt(platform::DirRef::workingDirectory(), tmpPath, tmpPath, target, target);
}

util::Status publishNoClobberAt(platform::DirRef dir, const std::string& tmpName,
                                const std::string& tmpPath, const std::string& name,
                                const std::string& target) {
  if (platform::linkNoReplace(dir, tmpName, dir, name) != 0) {
    int err = errno;
    if (err == EEXIST) {
      return util::plainError("目标文件 " + target + " 已存在，拒绝覆盖");
    }
    return util::plainError("无法安全发布到 " + target + "：创建硬链接失败（link " + tmpPath + " " +
                            target + ": " + util::sysReason(err) +
                            "）；为杜绝覆盖任何既有文件，未尝试其他发布方式，原文件未改动");
  }
  if (platform::removeFile(dir, tmpName) != 0) {
    return util::plainError(util::opError("remove", tmpPath, errno));
  }
  return {};
}

util::Result<Receipt> fetchArtifact(gateway::Client& client, const util::Cancel& ctx,
                                    const std::string& id, const std::string& target,
                                    util::TransferObserver* progress) {
  return fetchArtifactAt(client, ctx, id, {target, platform::DirRef::workingDirectory(), target},
                         progress);
}

util::Result<Receipt> fetchArtifactAt(gateway::Client& client, const util::Cancel& ctx,
                                      const std::string& id, const Destination& dest,
                                      util::TransferObserver* progress) {
  const std::string& target = dest.path;
  if (util::isBlank(id)) {
    return util::plainError("作品 ID 不能为空");
  }
  if (util::isBlank(target)) {
    return util::plainError("必须用 --output 指定目标文件");
  }
  platform::FileInfo st;
  if (platform::statAt(dest.dir, dest.name, platform::Follow::kNo, st) == 0) {
    return util::plainError("目标文件 " + target + " 已存在，拒绝覆盖");
  }
  if (errno != ENOENT) {
    return util::plainError("无法检查目标文件 " + target + ": " +
                            util::opError("lstat", target, errno));
  }

  const std::string body = "{}";
  auto data = client.Request(
      ctx, "POST", "/v1/files/" + util::escapePathSegment(id) + "/download-link", &body, "");
  if (!data) {
    return data.error();
  }
  DownloadLink link;
  if (!decodeLink(*data, link)) {
    return util::plainError("下载链接响应格式无效");
  }
  if (link.URL.empty() || link.Artifact.ID != id) {
    return util::plainError("下载链接响应缺少与请求一致的作品信息");
  }
  std::string want = util::asciiLower(util::trim(link.Artifact.SHA256));
  if (!isHex64(want)) {
    return util::plainError("作品元数据缺少有效的 SHA256");
  }
  int64_t size = link.Artifact.Size;
  if (static_cast<uint64_t>(size) - 1 > static_cast<uint64_t>(kMaxArtifactSize) - 1) {
    return util::plainError("作品大小超出 1..100MiB 的允许范围");
  }
  auto url = resolveFileURL(client, link.URL);
  if (!url) {
    return url.error();
  }

  LVG_TRY_ASSIGN(util::Sha256 digest, util::Sha256::start());
  ArtifactSink sink(target, dest.dir, size, std::move(digest), progress, id);
  auto sent = client.send(
      ctx, {.target = *url, .sendKey = false, .deadline = gateway::kDownloadDeadline}, sink);
  if (!sent) {
    return util::plainError("下载作品数据失败: " + sent.error().text());
  }
  if (sink.createError()) {
    return *sink.createError();
  }
  if (sent->status / 100 != 2) {
    return util::apiError(sent->status, "", "下载作品数据失败");
  }
  if (!sink.cutOff()) {
    if (!sink.error().empty()) {
      return util::plainError("下载中断: " + sink.error());
    }
    if (sent->bodyError) {
      return util::plainError("下载中断: " + *sent->bodyError);
    }
  }
  if (sink.count() != size) {
    return util::plainError("下载字节数（" + std::to_string(sink.count()) + "）与网关记录（" +
                            std::to_string(size) + "）不一致");
  }
  if (!util::constantTimeEqual(sink.digestHex(), want)) {
    return util::plainError("下载内容 SHA256 校验失败，已丢弃");
  }
  if (!sink.flush()) {
    return util::plainError("下载中断: " + sink.error());
  }
  util::TempFile& tmp = sink.file();
  LVG_TRY(tmp.sync(), "写入磁盘失败: ");
  LVG_TRY(tmp.close(), "关闭临时文件失败: ");
  LVG_TRY(publishNoClobberAt(dest.dir, tmp.relativeName(), tmp.path(), dest.name, target));
  tmp.keep();
  // The receipt promises the file under its name: the new name (and the temporary one's
  // removal) go to stable storage before it is printed.
  if (!dest.dir.isWorkingDirectory()) {
    util::flushDirectory(dest.dir);
  } else {
    const std::string dir = dirOf(target);
    util::flushDirectory(dest.dir, dir.empty() ? "." : dir);
  }
  return Receipt{id, sink.count(), want, target};
}

}  // namespace lvg::transfer
