// main.cpp: torrentweb, the CGI program that the web server runs once for every request.
#include "pages.h"

int main()
{
    return torrentweb_main();
}
