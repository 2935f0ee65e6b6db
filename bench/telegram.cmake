# Markdown-to-Telegram-HTML conversion speed.
if(TARGET mavrel_telegrambot)
  mavrel_bench(telegram_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/telegram_bench.cc DEPS mavrel_telegrambot)
endif()
