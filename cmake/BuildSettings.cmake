# Build settings: values that belong to a deployment, not to a user. They land in the
# generated header "zvconfig.h"; nothing here is ever written to a log.

set(ZV_APP_ID "com.drelmontlabs.ZVServices" CACHE STRING "Application id (autostart entry, D-Bus names)")
set(ZV_HELPER_APP_ID "com.drelmontlabs.ZVServicesHelper" CACHE STRING "Login-item helper id")

# Cloud service
set(ZV_API_KEY "Gq4xLm8RzW2cVb7N" CACHE STRING "Cloud API key (sent in X-ZORVAPIKEY)")
set(ZV_API_SECRET "Hs7dK2pQ9wXe4Rt6Yu1Io3Pa5Sd8Fg0Hj2Kl4Zx6" CACHE STRING "Cloud API shared secret (40 letters and digits, never sent)")
set(ZV_SERVER_URL "https://api.zorvalin.com/api/" CACHE STRING "Default cloud API address (ends with /)")
set(ZV_FW_FILE_URL "https://files.zorvalin.com/ZvServices/firmware/" CACHE STRING "Default firmware folder address (ends with /)")
set(ZV_TIME_HOST_URL "https://www.zorvalin.com/" CACHE STRING "HTTPS host whose Date header gives network time")
set(ZV_DASHBOARD_URL "https://dashboard.zorvalin.com" CACHE STRING "Dashboard web site base address")
set(ZV_SUPPORT_EMAIL "support@zorvalin.com" CACHE STRING "Support e-mail address")
set(ZV_REACHABILITY_HOST "www.zorvalin.com" CACHE STRING "Public host probed for reachability")
set(ZV_UPDATE_FEED_URL "" CACHE STRING
    "Address of the update feed (a JSON object with version and url); empty: updates are not checked")

# Firmware
set(ZV_FIRMWARE_PACKAGE_KEY_TAIL "7b02ce5a4d13f8e96c7a05b21e4f8a3" CACHE STRING
    "Firmware package key: a NUL character followed by these 31 lowercase hex digits")
set(ZV_FIRMWARE_SCRAMBLE_KEY "7f52c9ad d61e07b4 9ac2f358" CACHE STRING
    "Key that scrambles images for the module's own boot loader (26 characters; a zero byte follows)")
set(ZV_RAM_BSL_PATH "${CMAKE_INSTALL_FULL_DATADIR}/ZvServices/ram_bsl.txt" CACHE FILEPATH
    "TI-TXT file holding the RAM boot loader sent to a module in TI BSL mode")

# Session encryption: the deployment's RSA-2048 public key (PEM SubjectPublicKeyInfo); its private
# half belongs to the cloud. None ships: when this is empty no key is installed, and storing a
# session fails with a log line until one is. Installed as <datadir>/ZvServices/public.pem.
set(ZV_PUBLIC_KEY_FILE "" CACHE FILEPATH "The deployment's RSA-2048 public key (PEM), installed as public.pem")
set(ZV_PUBLIC_KEY_PATH "${CMAKE_INSTALL_FULL_DATADIR}/ZvServices/public.pem")

configure_file(${CMAKE_CURRENT_LIST_DIR}/zvconfig.h.in ${CMAKE_BINARY_DIR}/generated/zvconfig.h @ONLY)
