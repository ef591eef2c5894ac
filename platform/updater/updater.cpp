/*
 * Checks an update feed and downloads a release package over HTTP, each bounded by a timeout.
 * Updater::create validates the running version and the endpoint once. check() builds a client for
 * the endpoint, races the feed request against a sleep of the check timeout, maps transport
 * failures and non-2xx statuses to CheckError kinds, and hands the body to read_manifest with the
 * parsed running version. download() races the package fetch against the release's own timeout and
 * passes the bytes to verify_package with the configured public key. installer_arguments() builds
 * the installer's command line from a fixed passive list and the configured arguments.
 */
#include "platform/updater/updater.h"

#include <variant>

#include "platform/net/http_client.h"
#include "platform/runtime/race.h"
#include "platform/runtime/time.h"
#include "platform/url/url.h"

namespace tolvenmark::updater {

namespace {

std::string status_text(int status) { return "HTTP status " + std::to_string(status); }

// Sorts transport errors into the check's error kinds. Timeouts stay timeouts; network, scheme and
// request problems become request errors; a cancellation breaks out of the switch and becomes
// other.
CheckError check_error(const net::NetError& error) {
  switch (error.kind) {
    case net::NetError::Kind::timeout:
      return {CheckError::Kind::timeout, error.text};
    case net::NetError::Kind::network:
    case net::NetError::Kind::https_required:
    case net::NetError::Kind::invalid_request:
      return {CheckError::Kind::request, error.text};
    case net::NetError::Kind::cancelled:
      break;
  }
  return {CheckError::Kind::other, error.text};
}

// https only, unless the URL is on the one plain-http origin a test build names.
net::Schemes schemes_for(const UpdaterConfig& config, std::string_view address) {
  // Without a configured plain-http origin, every address needs https. With one, an address
  // qualifies only when it parses, its scheme is http and its serialized origin equals the
  // configured string exactly.
  if (!config.plain_http_origin) return net::Schemes::https_only;
  auto parsed = url::parse(address);
  if (parsed && parsed->scheme() == "http" && parsed->origin().serialize() == *config.plain_http_origin) {
    return net::Schemes::http_and_https;
  }
  return net::Schemes::https_only;
}

std::expected<net::HttpClient, net::NetError> client_for(const UpdaterConfig& config, std::string_view address,
                                                          std::chrono::milliseconds timeout) {
  // The connect and read timeouts are both the operation's own timeout. The user agent carries the
  // running version, so a current_version of "1.4.0" gives "Tolvenmark/1.4.0".
  return net::HttpClient::create(net::HttpSettings{
      .connect_timeout = timeout,
      .read_timeout = timeout,
      .schemes = schemes_for(config, address),
      .ca_file = config.ca_file,
      .user_agent = "Tolvenmark/" + config.current_version,
  });
}

// The feed request itself: the answer's status and body, or the transport's failure.
struct FeedAnswer {
  int status = 0;
  std::string body;
};

rt::Task<std::expected<FeedAnswer, net::NetError>> fetch_feed(net::HttpClient client, std::string address) {
  net::Headers headers{{"Accept", "application/json"}};
  auto response = co_await client.get(std::move(address), std::move(headers));
  if (!response) co_return std::unexpected(response.error());
  FeedAnswer answer{.status = response->status(), .body = {}};
  // For a non-2xx status or a 204, the answer is returned with an empty body without reading it,
  // because the caller decides from the status alone.
  if (answer.status < 200 || answer.status > 299 || answer.status == 204) co_return answer;
  while (true) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    // An empty chunk marks the end of the body. An error part-way through fails the whole fetch
    // rather than returning a partial body.
    if (!*chunk) break;
    answer.body.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
  }
  co_return answer;
}

rt::Task<Result<Bytes>> fetch_package(net::HttpClient client, std::string address, DownloadProgress on_progress) {
  net::Headers headers{{"Accept", "application/octet-stream"}};
  auto response = co_await client.get(std::move(address), std::move(headers));
  if (!response) co_return fail("the package request failed: " + response.error().text);
  if (response->status() < 200 || response->status() > 299) {
    co_return fail("the package request answered " + status_text(response->status()));
  }
  std::optional<std::uint64_t> size = response->content_length();
  // A Content-Length of zero is treated as unknown, so progress reports nullopt instead of a total
  // of zero.
  if (size == 0) size.reset();

  Bytes package;
  // The announced size comes from the server: reserve for it only within reason.
  constexpr std::uint64_t kReserveLimit = std::uint64_t{256} << 20;
  if (size && *size <= kReserveLimit) package.reserve(*size);
  std::uint64_t received = 0;
  while (true) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) co_return fail("the package download failed: " + chunk.error().text);
    if (!*chunk) break;
    const auto* first = reinterpret_cast<const std::uint8_t*>((*chunk)->data());
    package.insert(package.end(), first, first + (*chunk)->size());
    received += (*chunk)->size();
    // The callback gets the running byte total after each chunk, with the announced size when
    // there is one.
    if (on_progress) on_progress(received, size);
  }
  co_return package;
}

}  // namespace

Result<Updater> Updater::create(UpdaterConfig config) {
  // Both checks happen once here, so check() and download() can use current_ and the endpoint
  // without validating them again.
  auto current = parse_version(config.current_version);
  if (!current) return fail("the running version \"" + config.current_version + "\" is no semantic version");
  if (!url::parse(config.endpoint)) return fail("the update endpoint \"" + config.endpoint + "\" is not a URL");
  return Updater(std::move(config), std::move(*current));
}

rt::Task<CheckResult> Updater::check() const {
  auto client = client_for(config_, config_.endpoint, config_.check_timeout);
  if (!client) co_return std::unexpected(check_error(client.error()));
  // In the race, index 0 is the fetch and index 1 the sleep. The sleep bounds the request and the
  // whole body together, while the same value also bounds each connect and read.
  auto outcome = co_await rt::race(fetch_feed(std::move(*client), config_.endpoint), rt::sleep(config_.check_timeout));
  if (outcome.index() == 1) co_return std::unexpected(CheckError{CheckError::Kind::timeout, "the update check timed out"});
  auto answer = std::get<0>(std::move(outcome));
  if (!answer) co_return std::unexpected(check_error(answer.error()));
  // A 204 is a successful check that found nothing: an empty optional, not an error.
  if (answer->status == 204) co_return std::optional<Release>();
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(CheckError{CheckError::Kind::status, "the feed answered " + status_text(answer->status)});
  }
  co_return read_manifest(answer->body, current_, config_.platform_keys);
}

rt::Task<Result<VerifiedPackage>> Updater::download(Release release, DownloadProgress on_progress) const {
  auto client = client_for(config_, release.url, release.download_timeout);
  if (!client) co_return fail("the package request failed: " + client.error().text);
  // The race covers the whole transfer, so a steady download that outlasts
  // release.download_timeout fails even when no single read times out.
  auto outcome = co_await rt::race(fetch_package(std::move(*client), release.url, std::move(on_progress)),
                                   rt::sleep(release.download_timeout));
  if (outcome.index() == 1) co_return fail("the package download timed out");
  auto bytes = std::get<0>(std::move(outcome));
  if (!bytes) co_return fail(bytes.error());
  // Bytes leave download() only through verify_package, checked against release.signature and
  // config_.pubkey. Its failure becomes the download's result.
  co_return verify_package(std::move(*bytes), release.signature, config_.pubkey);
}

std::vector<std::string> Updater::installer_arguments() const {
  // Configured arguments follow a single "--args" marker, and only when there are any. For
  // example, {"--safe"} gives the passive list, then "--args", then "--safe".
  std::vector<std::string> arguments = kPassiveInstallArguments;
  if (!config_.arguments.empty()) {
    arguments.emplace_back("--args");
    arguments.insert(arguments.end(), config_.arguments.begin(), config_.arguments.end());
  }
  return arguments;
}

}  // namespace tolvenmark::updater
