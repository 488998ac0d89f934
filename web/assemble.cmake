# The page's HTML: page.html with its style and scripts put in, and the
# module either inside it (MODULE_JS, the single file) or beside it
# (MODULE_SRC, for a web server). cmake -DSOURCE=web -DOUT=file
# [-DMODULE_JS=miravu_single.js | -DMODULE_SRC=miravu.js] -P assemble.cmake
file(READ ${SOURCE}/page.html html)
foreach(part STYLE:page.css PAGE:page.js UI:page_ui.js)
    string(REPLACE ":" ";" part ${part})
    list(GET part 0 token)
    list(GET part 1 name)
    file(READ ${SOURCE}/${name} text)
    string(REPLACE "@${token}@" "${text}" html "${html}")
endforeach()
if(MODULE_JS)
    file(READ ${MODULE_JS} module)
    string(FIND "${module}" "</script" closing)
    if(NOT closing EQUAL -1)
        message(FATAL_ERROR "${MODULE_JS} holds </script: it cannot be put inside the page")
    endif()
    string(REPLACE "@MODULE@" "<script>\n${module}\n</script>" html "${html}")
else()
    string(REPLACE "@MODULE@" "<script src=\"${MODULE_SRC}\"></script>" html "${html}")
endif()
file(WRITE ${OUT} "${html}")
