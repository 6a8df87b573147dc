# Built-in settings. Defaults sit on the reserved .example domain until the provider gives real
# ones; a release build overrides them with -D. The product never reads them from the environment.
set(KV_SITE_URL "https://kvarnel.example" CACHE STRING "The provider's site (https base URL)")
include(${CMAKE_CURRENT_LIST_DIR}/push_key.cmake)
option(KV_RELEASE "A release build: refuses to configure without the real push key" OFF)
set(KV_PUSH_KEY "${KV_PUSH_KEY_PLACEHOLDER}" CACHE STRING "Ed25519 public key (base64, 44 characters) that signs push messages")
kv_check_push_key("${KV_PUSH_KEY}" "${KV_RELEASE}")
set(KV_APPROVED_PROBES "https://approved-one.example/,https://approved-two.example/" CACHE STRING "Approved sites probed by the restriction check")
set(KV_CONTROL_PROBES "https://control-one.example/generate_204,https://control-two.example/" CACHE STRING "Foreign connectivity checks")
# Build trees configured before the second check got its own path still cache the old default.
if(KV_CONTROL_PROBES STREQUAL "https://control-one.example/generate_204,https://control-two.example/generate_204")
  set(KV_CONTROL_PROBES "https://control-one.example/generate_204,https://control-two.example/" CACHE STRING "Foreign connectivity checks" FORCE)
endif()
set(KV_ECHO_URL "https://portal.example/api/v0/ip" CACHE STRING "Public IPv4 address echo")
set(KV_ECHO_ORIGIN "https://portal.example" CACHE STRING "Origin header of the echo request: the portal's main site")
set(KV_ECHO_REFERER "https://portal.example/internet/" CACHE STRING "Referer header of the echo request: the portal's connection test page")
set(KV_PAY_DOMAINS "pay.kvarnel.example" CACHE STRING "Domains a payment page may come from")
set(KV_SUPPORT_MAIL "support@kvarnel.example" CACHE STRING "Support address")
set(KV_IPHONE_URL "https://apps.apple.example/app/kvarnel" CACHE STRING "The iPhone app's store page")
set(KV_ANDROID_URL "https://play.google.example/store/apps/details?id=example.kvarnel" CACHE STRING "The Android app's store page")
set(KV_DPAPI_ENTROPY "kvarnel-device-key-one" CACHE STRING "DPAPI entropy of the device secret (22 characters)")
set(KV_REPORT_EXAMPLE "youtube.com или YouTube" CACHE STRING "Cue banner of the report field")

set(KV_BUILD_NUMBER 86 CACHE STRING "The build: the fourth number of the file version")
set(KV_SITE_NAME "kvarnel.example" CACHE STRING "The site's name as users read it (Unicode form), also accepted as its host in update links")
set(KV_WINTUN_DLL "" CACHE FILEPATH "wintun.dll (0.14.1, amd64) to embed in the executable; empty: none, the installer logs it missing (a release build refuses)")

set(KV_SETTINGS_DEFS
  KV_SITE_URL="${KV_SITE_URL}" KV_PUSH_KEY="${KV_PUSH_KEY}"
  KV_APPROVED_PROBES="${KV_APPROVED_PROBES}" KV_CONTROL_PROBES="${KV_CONTROL_PROBES}"
  KV_ECHO_URL="${KV_ECHO_URL}" KV_ECHO_ORIGIN="${KV_ECHO_ORIGIN}" KV_ECHO_REFERER="${KV_ECHO_REFERER}"
  KV_PAY_DOMAINS="${KV_PAY_DOMAINS}" KV_SUPPORT_MAIL="${KV_SUPPORT_MAIL}"
  KV_IPHONE_URL="${KV_IPHONE_URL}" KV_ANDROID_URL="${KV_ANDROID_URL}"
  KV_DPAPI_ENTROPY="${KV_DPAPI_ENTROPY}" KV_REPORT_EXAMPLE="${KV_REPORT_EXAMPLE}" KV_SITE_NAME="${KV_SITE_NAME}")
