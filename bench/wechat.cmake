# The WeChat plug-in: AES-128-ECB of media beside raw OpenSSL EVP, and messages per second from
# a getupdates answer of the fake iLink API to the perception hub's handler.
if(TARGET mavrel_wechat AND TARGET mavrel_fakes_wechat)
  mavrel_bench(wechat_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/wechat_bench.cc
    DEPS mavrel_wechat mavrel_fakes_wechat mavrel_spine OpenSSL::Crypto fmt::fmt)
endif()
