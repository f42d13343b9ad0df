"use strict";
// Last script of the page: start the application.
init();
