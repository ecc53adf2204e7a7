# Homebrew formula for lvg, the client only (the demo gateway and the tests are not built on the
# Mac). It builds with the project's `macos` CMake preset: Apple clang, libc++, warnings as errors,
# macOS 12 as the deployment target. At run time lvg opens the system's libcurl
# (/usr/lib/libcurl.4.dylib): Homebrew's curl is a build dependency only, for its headers and
# libcurl.pc. uriparser and utf8proc are linked from Homebrew.
#
# Not verified on a Mac (none is at hand where the project is built); `ruby -c` checks its syntax
# in scripts/build-macos. `url` and `sha256` name the release tarball and are set at each release.
class Lvg < Formula
  desc "Command-line client for a personal image/video generation gateway"
  homepage "https://lvg.invalid/"
  url "https://lvg.invalid/releases/lvg-0.1.0.tar.gz"
  version "0.1.0"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  license :cannot_represent

  depends_on "cmake" => :build
  depends_on "curl" => :build
  depends_on "ninja" => :build
  depends_on "pkg-config" => :build
  depends_on :macos
  depends_on macos: :monterey
  depends_on "uriparser"
  depends_on "utf8proc"

  def install
    # libcurl's headers and libcurl.pc from Homebrew's curl (keg-only); the library itself is
    # the system's, opened at run time by its absolute path.
    ENV.prepend_path "PKG_CONFIG_PATH", Formula["curl"].opt_lib/"pkgconfig"
    system "cmake", "--preset", "macos", *std_cmake_args, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"
    system "cmake", "--build", "--preset", "macos"
    system "cmake", "--install", "build/macos"
  end

  test do
    assert_match "\"version\": \"0.1.0\"", shell_output("#{bin}/lvg version")
    # Without a configuration a gateway command stops before any network access, naming the
    # Mac's configuration path.
    ENV["HOME"] = testpath
    config = "#{testpath}/Library/Application Support/lumivora-gateway/client.json"
    assert_equal "lvg: 无法访问配置文件 #{config}（不存在或不可读）\n",
                 shell_output("#{bin}/lvg me 2>&1", 1)
    # The binary asks for the system's libcurl by its absolute path, never by a bare name.
    assert_match "/usr/lib/libcurl.4.dylib", shell_output("strings #{bin}/lvg")
    # The MCP server answers an initialize and ends with its input.
    init = '{"jsonrpc":"2.0","id":1,"method":"initialize",' \
           '"params":{"protocolVersion":"2025-11-25","capabilities":{}}}'
    assert_match '"protocolVersion":"2025-11-25"', pipe_output("#{bin}/lvg-mcp", "#{init}\n", 0)
  end
end
