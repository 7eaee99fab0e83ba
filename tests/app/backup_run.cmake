# The backup run: progress form, database copies through gbak, archives, upload.
foreach(t backup_copy_test backup_form_test backup_package_test backup_upload_test)
  obt_add_gtest(${t} QT SOURCES ${CMAKE_CURRENT_LIST_DIR}/backup/${t}.cpp LIBS obt_app obt_fixtures TIMEOUT 600)
  target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/backup
                             ${PROJECT_SOURCE_DIR}/tests/platform)
endforeach()
# The upload test's own TLS peer.
target_link_libraries(backup_upload_test PRIVATE OpenSSL::SSL OpenSSL::Crypto)

# backup_bench end to end on a fresh local installation: a package run succeeds, a dossier run
# leaves the archive beside its one-page record carrying the archive's digest, a stand-alone run
# leaves its archive with the sealed manifest; the last line carries the result.
add_test(NAME BackupBench.PackageDossierAndStandalone COMMAND bash -c [=[
set -e
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
export LOCALAPPDATA=$tmp/local; mkdir -p "$tmp/local" "$tmp/cel" "$tmp/munka"
"$1" "$tmp/orbisca" >/dev/null
out=$("$2" --install "$tmp/orbisca" --user Admin --password Orbisca1 --kind package --target "$tmp/cel" \
      --work "$tmp/munka" --rows CEG002/2023)
echo "$out"
echo "$out" | grep -q '^CEG002/2023 step 1 Cég adatbázis mentése: [0-9.]* s$'
echo "$out" | tail -n1 | grep -q '^result 1 '
ls "$tmp/cel" | grep -q '^CEG002_2023_[0-9]\{6\}_3124_25\.OB2$'
rm -f "$tmp/cel"/*
out=$("$2" --install "$tmp/orbisca" --user Admin --password Orbisca1 --kind dossier --target "$tmp/cel" \
      --work "$tmp/munka" --rows CEG001/2022)
echo "$out"
echo "$out" | grep -q '^CEG001/2022 step 4 Könyvvizsgálat mappa tömörítése: [0-9.]* s$'
echo "$out" | tail -n1 | grep -q '^result 1 '
[ "$(ls "$tmp/cel")" = "$(printf 'CEG001_2022.pdf\nCEG001_2022.zip')" ]
unzip -tq "$tmp/cel/CEG001_2022.zip"
pdfinfo "$tmp/cel/CEG001_2022.pdf" | grep -q '^Pages: *1$'
digest=$(openssl dgst -sha3-512 -r "$tmp/cel/CEG001_2022.zip" | cut -d' ' -f1 | tr a-f A-F)
pdftotext "$tmp/cel/CEG001_2022.pdf" - | tr -d ' \n' | grep -q "$digest"
rm -f "$tmp/cel"/*
out=$("$2" --install "$tmp/orbisca" --user Admin --password Orbisca1 --kind standalone --target "$tmp/cel" \
      --work "$tmp/munka" --rows CEG001/2023 --alap)
echo "$out"
echo "$out" | grep -q '^CEG001/2023 step 5 Program fájlok másolása: [0-9.]* s$'
echo "$out" | tail -n1 | grep -q '^result 1 '
[ "$(ls "$tmp/cel")" = "CEG001_2023.zip" ]
unzip -tq "$tmp/cel/CEG001_2023.zip"
unzip -l "$tmp/cel/CEG001_2023.zip" | grep -q ' obtools\.dat$'
]=] bash $<TARGET_FILE:make_orbisca_fixture> $<TARGET_FILE:backup_bench>)
set_tests_properties(BackupBench.PackageDossierAndStandalone PROPERTIES TIMEOUT 300 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
