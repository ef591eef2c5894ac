/*
 * Checks a release feed and downloads a release package over HTTP, then hands the bytes to
 * manifest reading or signature verification. check and download each build their own client
 * through client_for, whose allowed schemes come from schemes_for. check races fetch_feed against
 * a plain sleep of the check time-out. download races fetch_package against until_stalled, and the
 * two share a last-arrival time that the fetch moves forward. create has to succeed before either
 * call, since it parses the running version that read_manifest compares releases against.
 */
#include "src/updates/updater.h"

#include <unistd.h>

#include <variant>

#include "platform/net/http_client.h"
#include "platform/runtime/race.h"
#include "platform/runtime/time.h"
#include "platform/url/url.h"

namespace tolvenmark::updates {

namespace {

std::string status_text(int status) { return "HTTP status " + std::to_string(status); }

// Maps transport failures onto the check's own kinds; cancelled breaks out of the switch and ends
// as other.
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
  // Without a configured plain-http origin every address gets https only, whatever its scheme.
  if (!config.plain_http_origin) return net::Schemes::https_only;
  auto parsed = url::parse(address);
  if (parsed && parsed->scheme() == "http" && parsed->origin().serialize() == *config.plain_http_origin) {
    return net::Schemes::http_and_https;
  }
  return net::Schemes::https_only;
}

std::expected<net::HttpClient, net::NetError> client_for(const UpdaterConfig& config, std::string_view address,
                                                          std::chrono::milliseconds timeout) {
  // One time-out bounds both connecting and each read, and the scheme set is chosen from the first
  // address only; package redirects are checked again hop by hop.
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

// A feed answer too large for a manifest.
struct FeedTooLarge {};

// Reads the body only for a 2xx status other than 204, and holds it to kMaxManifestBytes both by
// the announced length and by what actually arrives.
rt::Task<std::expected<FeedAnswer, std::variant<net::NetError, FeedTooLarge>>> fetch_feed(net::HttpClient client,
                                                                                         std::string address) {
  net::Headers headers{{"Accept", "application/json"}};
  auto response = co_await client.get(std::move(address), std::move(headers));
  if (!response) co_return std::unexpected(response.error());
  FeedAnswer answer{.status = response->status(), .body = {}};
  // Other statuses and 204 come back with an empty body, and check decides what they mean.
  if (answer.status < 200 || answer.status > 299 || answer.status == 204) co_return answer;
  if (response->content_length() > kMaxManifestBytes) co_return std::unexpected(FeedTooLarge{});
  while (true) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    // An empty chunk marks the end of the body.
    if (!*chunk) break;
    // Comparing against the room left keeps the sum from overflowing, and body.size() never
    // exceeds the cap: with 10 bytes of room, an 11-byte chunk fails.
    if ((*chunk)->size() > kMaxManifestBytes - answer.body.size()) co_return std::unexpected(FeedTooLarge{});
    answer.body.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
  }
  co_return answer;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Release hosts commonly hand packages over to storage by a redirect: followed a bounded number
// of times, and only to URLs the updater may fetch (https, or the test build's loopback origin).
rt::Task<Result<net::Response>> get_following_redirects(const UpdaterConfig& config, const net::HttpClient& client,
                                                        std::string address, rt::SteadyTime& last_arrival) {
  // `redirects` counts the hops already followed. With kMaxPackageRedirects at 5, a sixth
  // redirecting answer fails, so at most six requests go out.
  for (int redirects = 0;; ++redirects) {
    net::Headers headers{{"Accept", "application/octet-stream"}};
    auto response = co_await client.get(address, std::move(headers));
    if (!response) co_return fail("the package request failed: " + response.error().text);
    // Every answer, redirect or not, counts as an arrival for the stall watch.
    last_arrival = co_await rt::steady_now();
    if (!is_redirect(response->status())) co_return std::move(*response);
    if (redirects == kMaxPackageRedirects) co_return fail("the package request was redirected too many times");
    const auto location = response->header("Location");
    if (!location)
      co_return fail("the package request answered " + status_text(response->status()) + " without a Location");
    auto base = url::parse(address);
    // Location is resolved against the current address, so relative redirects work; an unparsable
    // base leaves `next` as that failure.
    auto next = base ? url::parse(*location, &*base) : base;
    if (!next) co_return fail("the package request was redirected to an address that is not a URL");
    address = next->href();
    // Checked after `address` has moved on, because schemes_for must judge the new target: only
    // https or the configured plain-http origin passes.
    if (next->scheme() != "https" && schemes_for(config, address) != net::Schemes::http_and_https) {
      co_return fail("the package request was redirected away from https");
    }
  }
}

// Ends once nothing has arrived for `limit` since `last_arrival`, which the download moves on with
// every answer and every piece of the body.
rt::Task<void> until_stalled(const rt::SteadyTime& last_arrival, rt::SteadyDuration limit) {
  // The deadline is recomputed after each sleep, because the fetch may have moved last_arrival
  // while this task slept.
  for (;;) {
    const auto deadline = last_arrival + limit;
    if (co_await rt::steady_now() >= deadline) co_return;
    co_await rt::sleep_until(deadline);
  }
}

rt::Task<Result<Bytes>> fetch_package(const UpdaterConfig& config, net::HttpClient client, std::string address,
                                      DownloadProgress on_progress, rt::SteadyTime& last_arrival) {
  auto response = co_await get_following_redirects(config, client, std::move(address), last_arrival);
  if (!response) co_return fail(response.error());
  if (response->status() < 200 || response->status() > 299) {
    co_return fail("the package request answered " + status_text(response->status()));
  }
  std::optional<std::uint64_t> size = response->content_length();
  // A Content-Length of 0 counts as no announced size, so the hard maximum applies and progress
  // reports no size.
  if (size == 0) size.reset();
  // An empty optional compares as not greater, so an unknown size passes here.
  if (size > kMaxPackageBytes) co_return fail("the package is larger than the updater accepts");
  // What may arrive: the announced size, or the hard maximum without one.
  const std::uint64_t limit = size.value_or(kMaxPackageBytes);

  Bytes package;
  // The announced size comes from the server: reserve for it only within reason.
  constexpr std::uint64_t kReserveLimit = std::uint64_t{256} << 20;
  // Sizes over 256 MiB still download but grow the buffer as they go.
  if (size && *size <= kReserveLimit) package.reserve(*size);
  std::uint64_t received = 0;
  while (true) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) co_return fail("the package download failed: " + chunk.error().text);
    if (!*chunk) break;
    // Same room-left test as for the manifest: with 1000 announced and 900 received, a 150-byte
    // chunk fails as longer than announced.
    if ((*chunk)->size() > limit - received) {
      co_return fail(size ? "the package is longer than its announced size"
                          : "the package is larger than the updater accepts");
    }
    const auto* first = reinterpret_cast<const std::uint8_t*>((*chunk)->data());
    package.insert(package.end(), first, first + (*chunk)->size());
    received += (*chunk)->size();
    // Each piece pushes the stall deadline forward.
    last_arrival = co_await rt::steady_now();
    if (on_progress) on_progress(received, size);
  }
  co_return package;
}

}  // namespace

// Both the version and the endpoint are validated once, so check and download never meet them
// unparsed.
Result<Updater> Updater::create(UpdaterConfig config) {
  auto current = parse_version(config.current_version);
  if (!current) return fail("the running version \"" + config.current_version + "\" is no semantic version");
  if (!url::parse(config.endpoint)) return fail("the update endpoint \"" + config.endpoint + "\" is not a URL");
  return Updater(std::move(config), std::move(*current));
}

rt::Task<CheckResult> Updater::check() const {
  auto client = client_for(config_, config_.endpoint, config_.check_timeout);
  if (!client) co_return std::unexpected(check_error(client.error()));
  // Index 1 means the sleep ended first, and the whole request is abandoned as a time-out.
  auto outcome = co_await rt::race(fetch_feed(std::move(*client), config_.endpoint), rt::sleep(config_.check_timeout));
  if (outcome.index() == 1)
    co_return std::unexpected(CheckError{CheckError::Kind::timeout, "the update check timed out"});
  auto answer = std::get<0>(std::move(outcome));
  if (!answer) {
    if (std::holds_alternative<FeedTooLarge>(answer.error())) {
      co_return std::unexpected(CheckError{CheckError::Kind::other, "the update manifest is larger than 1 MiB"});
    }
    co_return std::unexpected(check_error(std::get<net::NetError>(answer.error())));
  }
  // A 204 from the feed means no release is offered, which is a success with no value.
  if (answer->status == 204) co_return std::optional<Release>();
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(CheckError{CheckError::Kind::status, "the feed answered " + status_text(answer->status)});
  }
  co_return read_manifest(answer->body, current_, config_.platform_keys);
}

rt::Task<Result<VerifiedPackage>> Updater::download(Release release, DownloadProgress on_progress) const {
  auto client = client_for(config_, release.url, release.download_timeout);
  if (!client) co_return fail("the package request failed: " + client.error().text);
  // A large package on a slow link takes as long as it takes; only a download that stops making
  // progress is given up. Both sides run on this task's strand and share the arrival time. (The
  // HTTP client's read time-out, the same length on the system's clock, bounds each wait as well.)
  rt::SteadyTime last_arrival = co_await rt::steady_now();
  // last_arrival lives in this coroutine's frame while it awaits the race, so both racers can use
  // it by reference.
  auto outcome = co_await rt::race(
      fetch_package(config_, std::move(*client), release.url, std::move(on_progress), last_arrival),
      until_stalled(last_arrival, release.download_timeout));
  if (outcome.index() == 1) co_return fail("the package download timed out: nothing arrived for " +
                                           std::to_string(release.download_timeout.count() / 1000) + " s");
  auto bytes = std::get<0>(std::move(outcome));
  if (!bytes) co_return fail(bytes.error());
  // The signature has to verify against the configured key and name the package file expected for
  // this version.
  co_return verify_package(std::move(*bytes), release.signature, config_.pubkey, package_file_name(release.version));
}

// The order follows the installer's command line: everything after --args belongs to the client,
// so that group has to come last.
std::vector<std::string> Updater::installer_arguments(const std::filesystem::path& failure_file) const {
  std::vector<std::string> arguments;
  if (!config_.install_prefix.empty())
    arguments.push_back(std::string(kPrefixArgument) + config_.install_prefix.string());
  arguments.emplace_back(kUpdateArgument);
  arguments.push_back(std::string(kClientPidArgument) + std::to_string(::getpid()));
  arguments.push_back(std::string(kFailureFileArgument) + failure_file.string());
  if (!config_.arguments.empty()) {
    arguments.emplace_back(kArgsArgument);
    arguments.insert(arguments.end(), config_.arguments.begin(), config_.arguments.end());
  }
  return arguments;
}

}  // namespace tolvenmark::updates
