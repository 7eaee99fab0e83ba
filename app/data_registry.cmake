# Data module, registry side: registry database, login, catalogue, company data, file digest.
target_sources(obt_app PRIVATE ${CMAKE_CURRENT_LIST_DIR}/dmDataRegistry.cpp)
target_link_libraries(obt_app PUBLIC obt_firebird obt_memtable OpenSSL::Crypto)
