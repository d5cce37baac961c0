// The upgrade: release query, signed metadata, chunked download into the agent's own update
// folder, verification against the metadata and the start of the installer from the file that
// was checked. Every request starts from the completion of the one before, so at most one
// transfer of the upgrade is in flight.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include <boost/property_tree/ptree.hpp>

#include "constants/settings_names.h"
#include "platform/common/base64.h"
#include "platform/common/system_error.h"
#include "platform/common/text_conversion.h"
#include "remote/curl/easy.h"
#include "remote/installer.h"
#include "remote/json_reply.h"
#include "remote/log_channels.h"
#include "remote/log_text.h"
#include "remote/manifest.h"
#include "remote/zorv_handler.h"
#include "base/logging.h"
#include "settings/agent/agent_settings.h"
#include "win/error.h"
#include "win/file_io.h"
#include "win/file_system.h"

namespace Velun {

namespace pt = boost::property_tree;
namespace fs = std::filesystem;

namespace {

// Carries release_ from one reply to the next: ReleaseResult fills it from the console's answer,
// acceptMetaFile replaces it with the checked metadata, and download and verification work from
// that copy. RequestDownload and DownloadResult alternate until a chunk is marked final; a
// non-empty partFileName_ marks a download in progress, to which chunkIndex_ and chunkSize_
// belong. A failing step ends in one of two ways: UpgradeFailed tells the console the reason, or a
// delayed request resumes the cycle without a report. After either, the step must return, since
// the next request is already arranged.
constexpr std::uint32_t META_CHUNK_SIZE = 131072;
// The size asked for, 256 KiB. The size that counts while writing is the one named in the first
// reply, kept in chunkSize_.
constexpr std::uint32_t PAYLOAD_CHUNK_SIZE = 262144;
// The leading space is needed: the text is appended directly to the closing quote of the program
// name.
const char* const INSTALLER_SWITCHES = " /suppressmsgboxes /upgrade /verysilent";

// Cuts the base64 text out of surrounding white space: " QUJD\r\nxyz" gives "QUJD", from position
// 1 up to the line break at 5. Text of blanks only gives an empty string.
std::string firstWord(const std::string& text) {
  const std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  const std::size_t end = text.find_first_of(" \t\r\n", begin);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::string chunkRequestBody(std::uint32_t index, std::uint32_t chunkSize) {
  pt::ptree body;
  body.put("index", std::to_string(index));
  body.put("chunkSize", std::to_string(chunkSize));
  return treeToJson(body);
}

// "setup.exe" gives "setup" and "a.b.exe" gives "a.b". A name whose only dot is the first
// character stays whole, so the result is not empty for a name like ".exe".
std::string stemOf(const std::string& fileName) {
  const std::size_t dot = fileName.rfind('.');
  return dot == std::string::npos || dot == 0 ? fileName : fileName.substr(0, dot);
}

// The digests of the request paths name a file on the console: only hexadecimal text goes there.
bool isHexDigest(const std::string& text) {
  // An empty text is refused, as it would leave the request path without a file name. 128 digits
  // stand for 64 bytes, the length of a SHA-512 digest.
  return !text.empty() && text.size() <= 128 &&
         text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

}  // namespace

// ---- Requests --------------------------------------------------------------------------------

void ZorvHandler::sendUpgradeRequest(const std::string& path, const std::string& body,
                                     void (ZorvHandler::*handler)(const boost::system::error_code&), bool renew) {
  // The token is read anew for each request, so a token changed between two steps is used from the
  // next one on.
  const std::string local = getLocalToken();
  const std::string url = makeTokenUrl(path, local);
  if (renew) {
    request().renewHandle();
  } else {
    // The handle is cleared before authentication, body and URL are set, so that nothing of the
    // previous request carries over into this one.
    request().reset();
  }
  setAuthentication();
  // Even with a JSON body the method stays GET. With an empty body, as in the release query, this
  // step is left out.
  if (!body.empty()) request().setJsonRequest(body, "GET");
  request().setUrl(url);
  // The member function pointer lets one method serve all requests of the upgrade. The lambda
  // holds a bare this, so the handler must exist until the transfer has completed or been stopped.
  perform([this, handler](const boost::system::error_code& error) { (this->*handler)(error); });
}

// The folder is worked out at the first upgrade and then kept while the handler lives; a later
// change of the upgrade path has no effect on it. "C:\agent" and "C:\agent\" both give
// "C:\agent\velun-update", and an empty path gives the bare folder name.
void ZorvHandler::startUpgrade(const std::string& version) {
  if (updateStore_.root().empty()) {
    const std::string base = settings_.getUpgradePath();
    updateStore_.setRoot(base.empty() || base.back() == '\\' ? base + UPDATE_FOLDER : base + "\\" + UPDATE_FOLDER);
  }
  RequestRelease(version);
}

void ZorvHandler::RequestRelease(const std::string& version) {
  // The version becomes part of the request path: nothing but a version number goes there.
  try {
    // Built only for its exception: a text that is no version number throws here, before it can
    // enter the path. The request then uses the original text.
    Version checked(version);
  } catch (const std::exception&) {
    VELUN_LOG(VDQ_CHANNEL, error) << "Release: the console asked for an upgrade to a version that is no version number: "
                              << boundedText(version);
    // The cycle goes on from the API version query. Without a queued request nothing would follow
    // this return.
    queueRequest(Request::API_VERSION, [this] { RequestAPIVersion(); }, 30);
    return;
  }
  sendUpgradeRequest("/release/" + settings_.getAgentTypePrefix() + "/" + version, "", &ZorvHandler::ReleaseResult,
                     false);
}

void ZorvHandler::RequestMetaFile() {
  // Reading the first entry needs a non-empty metaHash; ReleaseResult checks that before it calls
  // this method.
  const std::string digest = release_.metaHash.begin()->second;
  if (!isHexDigest(digest)) {
    VELUN_LOG(VDQ_CHANNEL, error) << "Release: the metadata digest is not hexadecimal";
    UpgradeFailed("Requested release contains no validation data");
    return;
  }
  // Only chunk 0 is asked for and no further one follows, so the metadata has to fit into one
  // chunk of 131072 bytes.
  sendUpgradeRequest("/download/" + digest, chunkRequestBody(0, META_CHUNK_SIZE), &ZorvHandler::MetaFileResult, false);
}

void ZorvHandler::RequestDownload() {
  // An empty name means that no download is in progress: index and chunk size start afresh and the
  // file is opened. For the second and later chunks the name is set and the open file is used
  // again.
  if (partFileName_.empty()) {
    chunkIndex_ = 0;
    chunkSize_.reset();
    partFileName_ = release_.executableName + ".part";
    const std::string path = updateStore_.pathOf(partFileName_);
    if (!chunkFile_.open(path)) {
      const std::string text = "Failed to create update file on agent machine:" + path;
      VELUN_LOG(VDQ_CHANNEL, error) << text;
      UpgradeFailed(text);
      return;
    }
  }
  // Tested for each chunk, before the digest enters the path. The file may be open by now;
  // UpgradeFailed closes it through abandonDownload.
  if (release_.payLoadHash.empty() || !isHexDigest(release_.payLoadHash.rbegin()->second)) {
    VELUN_LOG(VDQ_CHANNEL, error) << "MetaFile: the release names no payload digest";
    UpgradeFailed("Metafile Missing parameters from server");
    return;
  }
  sendUpgradeRequest("/download/" + release_.payLoadHash.rbegin()->second,
                     chunkRequestBody(chunkIndex_, PAYLOAD_CHUNK_SIZE), &ZorvHandler::DownloadResult, false);
}

// The common end of a failed upgrade: drops the download and sends the reason to the console. The
// cycle continues in UpgradeFailedResult, with a ping or a reconnect, so callers must not queue a
// request of their own.
void ZorvHandler::UpgradeFailed(const std::string& text) {
  pt::ptree body;
  body.put("status", "error");
  body.put("msg", text);
  const std::string local = getLocalToken();
  // The URL carries the tokens, so both are masked before it goes to the log.
  VELUN_LOG(VDQ_CHANNEL, debug) << "UpgradeFailed: " << redactTokens(makeTokenUrl("/upgrade", local), {&remoteToken(), &local})
                            << text;
  // Done before the request is sent, so that an upgrade started later finds an empty partFileName_
  // and opens a new file.
  abandonDownload();
  sendUpgradeRequest("/upgrade", treeToJson(body), &ZorvHandler::UpgradeFailedResult, true);
}

// ---- Completions -----------------------------------------------------------------------------

bool ZorvHandler::upgradeReplyArrived(const boost::system::error_code& error, const char* failedConnect,
                                      const char* failedRequest, const std::function<void()>& otherwise) {
  if (error) {
    VELUN_LOG(VDQ_CHANNEL, error) << failedConnect << error.message();
  } else if (const int status = request().getResponseCode(); status != 200) {
    VELUN_LOG(VDQ_CHANNEL, error) << failedRequest << status << ":" << boundedText(request().getResponseBody());
  } else {
    return true;
  }
  // Runs the next step before returning, so a caller that gets false has to return at once and
  // must expect its download state to have changed.
  otherwise();
  return false;
}

void ZorvHandler::reconnectLater() { queueRequest(Request::RECONNECT, [this] { RequestReconnect(); }, 30); }

void ZorvHandler::ReleaseResult(const boost::system::error_code& error) {
  // A completion can come in while the handler is being stopped; it must not start or queue
  // further requests.
  if (!isRunning()) return;
  const auto again = [this] { queueRequest(Request::API_VERSION, [this] { RequestAPIVersion(); }, 30); };
  if (!upgradeReplyArrived(error, "Release: Failed to connect to UpdateProvider: ", "Release: Failed https request, got:",
                           again)) {
    return;
  }
  try {
    const pt::ptree reply = jsonToTree(request().getResponseBody());
    // A reply without a status throws ptree_error and ends in the first catch below. The optional
    // reads further down give an empty value instead, so missing fields can be reported to the
    // console.
    if (reply.get<std::string>("status") != "success") {
      VELUN_LOG(VDQ_CHANNEL, error) << "Release: Failed request, attempting reconnect";
      again();
      return;
    }
    const auto manifestVersion = reply.get_optional<std::uint32_t>("data.manifest-version");
    const auto description = reply.get_child_optional("data.release");
    if (!manifestVersion || !description) {
      VELUN_LOG(VDQ_CHANNEL, error) << "Release: Required fields were not present";
      UpgradeFailed("Requested release was missing data");
      return;
    }
    // Versions 0 and 1 are accepted, 2 and above are refused.
    if (*manifestVersion > 1) {
      VELUN_LOG(VDQ_CHANNEL, error) << "Release: is not understood by this product, please manually update the product";
      UpgradeFailed("Requested release not understood by this product");
      return;
    }
    // Read into a local first: if fromTree throws, release_ keeps its former content.
    Release offered;
    offered.fromTree(*description);
    release_ = offered;
    if (release_.metaHash.empty()) {
      UpgradeFailed("Requested release contains no validation data");
      return;
    }
    RequestMetaFile();
  } catch (const pt::ptree_error& failure) {
    VELUN_LOG(VDQ_CHANNEL, error) << "Release: Failed reading response from UpdateProvider: " << failure.what();
    again();
  } catch (const std::exception& failure) {
    VELUN_LOG(VDQ_CHANNEL, error) << "Release: Failed parsing response from UpdateProvider: " << failure.what();
    again();
  }
}

void ZorvHandler::MetaFileResult(const boost::system::error_code& error) {
  if (!isRunning()) return;
  if (!upgradeReplyArrived(error, "MetaFile: Failed to connect to UpdateProvider: ", "MetaFile Failed https request, got:",
                           [this] { reconnectLater(); })) {
    return;
  }
  try {
    const pt::ptree reply = jsonToTree(request().getResponseBody());
    if (reply.get<std::string>("status") != "success") {
      VELUN_LOG(VDQ_CHANNEL, error) << "MetaFile: Failed request, attempting reconnect";
      reconnectLater();
      return;
    }
    const auto chunk = reply.get_optional<std::string>("data.chunk");
    if (!chunk) {
      VELUN_LOG(VDQ_CHANNEL, error) << "MetaFile: Missing parameters from server";
      UpgradeFailed("Metafile Missing parameters from server");
      return;
    }
    const std::string text = base64Decode(firstWord(*chunk));
    VELUN_LOG(VDQ_CHANNEL, trace) << "Received MetaFile";
    acceptMetaFile(text);
  } catch (const pt::ptree_error& failure) {
    VELUN_LOG(VDQ_CHANNEL, error) << "MetaFile: Failed reading response from UpdateProvider: " << failure.what();
    UpgradeFailed("MetaFile: Failed reading response from Update Provider");
  } catch (const std::runtime_error& failure) {
    // A signature that does not hold, a malformed file, text after the code line, an installer
    // name that is not a plain file name.
    VELUN_LOG(VDQ_CHANNEL, error) << "MetaFile: Invalid parameters supplied by server:" << failure.what();
    reconnectLater();
  } catch (const std::exception& failure) {
    VELUN_LOG(VDQ_CHANNEL, error) << "MetaFile: Invalid numerical parameters supplied by server:" << failure.what();
    reconnectLater();
  }
}

void ZorvHandler::acceptMetaFile(const std::string& text) {
  const std::shared_ptr<Release> meta = Release::fromMetaFile(text, verification());
  // Compares the checked metadata with the release the console offered, so it must run before
  // release_ is overwritten. Metadata that is valid but describes another version or product is
  // refused here.
  if (meta->version != release_.version || meta->staticName != release_.staticName) {
    VELUN_LOG(VDQ_CHANNEL, error) << "MetaFile: content doesn't match requested upgrade";
    UpgradeFailed("Metafile content doesn't match requested upgrade release");
    return;
  }
  // From here on the installer name and the payload digests come from the metadata file, no longer
  // from the release reply.
  release_ = *meta;
  const std::string metaName = stemOf(release_.executableName) + "-Meta.txt";
  try {
    // The folder has to be prepared before the metadata is written: preparing it can delete the
    // regular files inside, which would include a metadata file written earlier.
    prepareUpdateDirectory();
    updateStore_.write(metaName, text);
  } catch (const std::exception&) {
    const std::string message = "MetaFile could not be written to disk on agent machine: " + updateStore_.pathOf(metaName);
    VELUN_LOG(VDQ_CHANNEL, error) << message;
    UpgradeFailed(message);
    return;
  }
  // Outside the try block above, so that an exception from the download request is not reported as
  // a failed write of the metadata.
  RequestDownload();
}

// Makes sure the update folder exists, belongs to the agent and is closed to others, then clears
// old files. Failures are thrown, and acceptMetaFile turns them into a report to the console.
// Needs release_ to hold the metadata already, because the installer name decides whether the
// files are kept.
void ZorvHandler::prepareUpdateDirectory() {
  const fs::path root = win::toNativePath(updateStore_.root());
  fs::create_directories(root.parent_path());
  // lstat looks at the entry itself. stat would follow a link and show the folder behind it, and
  // the test for a link below would not work.
  struct stat status {};
  if (::lstat(root.c_str(), &status) != 0) {
    // mkdir is tried only when the entry is missing; another lstat error, such as denied access,
    // throws at once. Mode 0700 leaves access to the owner alone.
    if (errno != ENOENT || ::mkdir(root.c_str(), 0700) != 0) throw std::runtime_error("no update folder");
    return;
  }
  // Only a folder of the agent's own: another user's folder, or a link, could make the agent
  // delete or write what it does not own.
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
    VELUN_LOG(VDQ_CHANNEL, error) << "The update folder " << updateStore_.root() << " is not the agent's own";
    throw std::runtime_error("update folder not the agent's own");
  }
  // 077 selects the rights of group and others. A folder with mode 0755 gives 055, not zero, and
  // is set to 0700.
  if ((status.st_mode & 077) != 0) ::chmod(root.c_str(), 0700);
  // With an installer of this name already in place the folder is left as it is; otherwise its
  // files are cleared for a new download.
  if (updateStore_.exists(release_.executableName)) return;
  chunkIndex_ = 0;
  partFileName_.clear();
  for (const auto& entry : fs::directory_iterator(root)) {
    // symlink_status does not follow links, so a link to a regular file is not taken for one.
    // Links and subfolders stay.
    if (entry.symlink_status().type() == fs::file_type::regular) fs::remove(entry.path());
  }
}

void ZorvHandler::DownloadResult(const boost::system::error_code& error) {
  if (!isRunning()) return;
  // Built while partFileName_ is still set, since abandonDownload clears it.
  const std::string partPath = updateStore_.pathOf(partFileName_);
  if (!upgradeReplyArrived(error, "Manifest: Failed to connect to UpdateProvider: ", "Download Failed https request, got:",
                           [this] {
                             abandonDownload();
                             reconnectLater();
                           })) {
    return;
  }
  try {
    const pt::ptree reply = jsonToTree(request().getResponseBody());
    if (reply.get<std::string>("status") != "success") {
      VELUN_LOG(VDQ_CHANNEL, error) << "Download: Failed request, attempting reconnect";
      UpgradeFailed("Download failed, error received from UpdateProvider");
      return;
    }
    const auto chunk = reply.get_optional<std::string>("data.chunk");
    // An index that does not fit 16 bits, such as 70000, reads as empty and is reported as a
    // missing parameter, not cut down to a valid number.
    const auto index = reply.get_optional<std::uint16_t>("data.index");
    // A reply without this field counts as not final, so the download goes on with the next chunk.
    const auto final = reply.get_optional<bool>("data.final").value_or(false);
    const auto size = reply.get_optional<std::uint32_t>("data.chunkSize");
    if (!chunk || !index || !size) {
      VELUN_LOG(VDQ_CHANNEL, error) << "Download: Missing parameters from UpdateProvider";
      UpgradeFailed("Download missing parameters from UpdateProvider");
      return;
    }
    // A chunk goes only where it was asked for, in pieces of one size: otherwise a reply could
    // overwrite or leave holes in what is already written.
    if (*index != chunkIndex_ || *size == 0 || (chunkSize_ && *size != *chunkSize_)) {
      VELUN_LOG(VDQ_CHANNEL, error) << "Download: chunk " << *index << " of size " << *size << " received when chunk "
                                << chunkIndex_ << " was asked for";
      UpgradeFailed("Download chunk does not match the requested chunk");
      return;
    }
    chunkSize_ = *size;
    const std::string bytes = base64Decode(firstWord(*chunk));
    // For a size of 262144 a chunk in the middle must hold exactly that many bytes, while the
    // final one may be shorter, say 1000, but not longer.
    if (bytes.size() > *size || (!final && bytes.size() != *size)) {
      VELUN_LOG(VDQ_CHANNEL, error) << "Download: chunk " << *index << " holds " << bytes.size() << " bytes, not " << *size;
      UpgradeFailed("Download chunk does not match the requested chunk");
      return;
    }
    VELUN_LOG(VDQ_CHANNEL, trace) << "Download: Received update fileIndex " << *index << " for " << partFileName_;
    if (!chunkFile_.writeChunk(*index, *size, bytes)) {
      const std::string text = "Failed to write upgrade file to disk on agent machine:" + partPath;
      VELUN_LOG(VDQ_CHANNEL, warning) << text;
      UpgradeFailed(text);
      return;
    }
    if (!final) {
      // The index has 16 bits: adding 1 to 65535 would wrap to 0 and ask for the first chunk
      // again. The limit is thus 65536 chunks, or 16 GiB at 256 KiB each.
      if (chunkIndex_ == UINT16_MAX) {
        VELUN_LOG(VDQ_CHANNEL, error) << "Download: the release has more chunks than a download can hold";
        UpgradeFailed("Download chunk does not match the requested chunk");
        return;
      }
      ++chunkIndex_;
      RequestDownload();
      return;
    }
    finishDownload();
  } catch (const pt::ptree_error& failure) {
    VELUN_LOG(VDQ_CHANNEL, error) << "Download: Failed reading response from UpdateProvider: " << failure.what();
    abandonDownload();
    reconnectLater();
  } catch (const std::exception& failure) {
    VELUN_LOG(VDQ_CHANNEL, error) << "Download: Invalid parameters supplied by server" << failure.what();
    UpgradeFailed("Download failed, invalid data received from UpdateProvider");
  }
}

void ZorvHandler::finishDownload() {
  const std::string partPath = updateStore_.pathOf(partFileName_);
  // Closed before the rename and the check, so that a write error that shows only on closing stops
  // the upgrade here.
  if (!chunkFile_.close()) {
    const std::string text = "Failed to write end file to disk on agent machine:" + partPath;
    VELUN_LOG(VDQ_CHANNEL, warning) << text;
    UpgradeFailed(text);
    return;
  }
  VELUN_LOG(VDQ_CHANNEL, debug) << "Download: Renaming " << partFileName_ << " to " << release_.executableName << " in "
                            << quotedText(updateStore_.root());
  const std::string installerPath = updateStore_.pathOf(release_.executableName);
  // The installer gets its final name only after the last chunk, so an unfinished download keeps
  // the .part name. An installer left by an earlier attempt is replaced.
  if (!win::MoveFileExW(toWide(partPath).c_str(), toWide(installerPath).c_str(),
                        win::MOVEFILE_REPLACE_EXISTING | win::MOVEFILE_COPY_ALLOWED)) {
    const std::string text =
        "Failed renaming file:" + partPath + " to: " + installerPath + ":" + formatSystemError(win::GetLastError());
    VELUN_LOG(VDQ_CHANNEL, warning) << text;
    UpgradeFailed(text);
    return;
  }
  verifyAndStart();
}

// Looks the release up again in the files on disk instead of relying on the download having gone
// well, and starts the installer from what was found. A std::runtime_error is reported here; other
// standard exceptions reach the last handler of DownloadResult, which reports them too.
void ZorvHandler::verifyAndStart() {
  try {
    HashStore hashes(updateStore_);
    Manifest manifest(hashes, verification());
    manifest.refresh();
    const std::shared_ptr<Release> found = manifest.findRelease(release_.staticName, release_.version);
    VELUN_LOG(VDQ_CHANNEL, debug) << "Triggering Upgrade of to version: " << release_.version.toString();
    // An empty path means that the release is known but has no payload file to start.
    if (found->payLoadPath.empty()) {
      VELUN_LOG(VDQ_CHANNEL, error) << "Unable to find downloaded release, upgrade failed";
      UpgradeFailed("Unable to find downloaded release, upgrade failed");
      return;
    }
    InstallerStart start;
    start.application = updateStore_.pathOf(found->payLoadPath);
    for (char& c : start.application) {
      if (c == '/') c = '\\';
    }
    // The quotes keep a name with spaces in one piece: "setup.exe" is followed by the switches,
    // which begin with a space.
    start.commandLine = "\"" + found->payLoadPath + "\"" + INSTALLER_SWITCHES;
    start.directory = updateStore_.root();
    VELUN_LOG(VDQ_CHANNEL, debug) << "Running command: " << start.commandLine;
    // The digests go along with the start, so the file is checked as part of it. Zero means
    // started; another value is a system error code.
    const std::uint32_t failure = startVerifiedInstaller(start, found->payLoadHash);
    if (failure != 0) {
      UpgradeFailed("Failed to run the installer: " + formatSystemError(failure));
      return;
    }
    VELUN_LOG(VDQ_CHANNEL, info) << "Upgrade: the installer of " << release_.version.toString() << " has been started";
    // The only request queued after a successful start. If the handler is still working when it
    // falls due, the upgrade counts as failed and is reported, which also brings the cycle back to
    // its normal requests.
    queueRequest(Request::UPGRADE_STEP, [this] { UpgradeFailed("The installer did not complete within the expected time"); },
                 600);
  } catch (const std::runtime_error& failure) {
    VELUN_LOG(VDQ_CHANNEL, error) << "Downloaded Upgrade files fail validation against Metafile:" << failure.what();
    UpgradeFailed("Downloaded Upgrade files fail validation against Metafile");
  }
}

void ZorvHandler::UpgradeFailedResult(const boost::system::error_code& error) {
  if (!isRunning()) return;
  if (error) {
    VELUN_LOG(VDQ_CHANNEL, error) << "Upgrade: Failed to connect to VDQ: " << error.message();
    reconnectLater();
    return;
  }
  const int status = request().getResponseCode();
  // A reference into the current request, to be used only before the next request replaces the
  // reply.
  const std::string& body = request().getResponseBody();
  if (status != 200) {
    // The text is searched as well because an authorization page can arrive with a status other
    // than 401. Both cases are logged at debug level only, and the reconnect follows either way.
    if (status == 401 || body.find("401 Authorization Required") != std::string::npos) {
      VELUN_LOG(VDQ_CHANNEL, debug) << "Upgrade: Failed https request from VDQ, got:" << status << " : "
                                << "Authentication Expiry or wrong credentials, Authorization Required";
    } else {
      VELUN_LOG(VDQ_CHANNEL, error) << "Upgrade: Failed https request from VDQ, got:" << status << ":" << boundedText(body);
    }
    reconnectLater();
    return;
  }
  try {
    if (jsonToTree(body).get<std::string>("status") == "success") {
      // The console has taken note of the failure, so the cycle goes on with a ping. A status
      // other than success, or none at all, falls through to the reconnect at the end.
      RequestPing();
      return;
    }
    VELUN_LOG(VDQ_CHANNEL, trace) << "Upgrade: Failed notifing VDQ of error";
  } catch (const pt::ptree_error& failure) {
    VELUN_LOG(VDQ_CHANNEL, error) << "Upgrade: Failed reading response from VDQ: " << failure.what();
  }
  reconnectLater();
}

// Can be called at any time, also with no file open. chunkIndex_ is left alone because
// RequestDownload resets it when it finds partFileName_ empty. The .part file stays on disk.
void ZorvHandler::abandonDownload() {
  if (chunkFile_.isOpen() && !chunkFile_.close()) {
    VELUN_LOG(VDQ_CHANNEL, warning) << "Download: the unfinished update file could not be closed cleanly";
  }
  partFileName_.clear();
  chunkSize_.reset();
}

}  // namespace Velun
