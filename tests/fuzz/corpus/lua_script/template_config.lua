-- config.lua: the settings of @PRODUCT@. Only assignments: the installer runs
-- this chunk first, the install script and the window read these globals, and
-- the installation leaves a copy (Uninst.dar0) for the uninstall.
-- Reference: docs/scripting.md, "Globals".

global_product_name = "@PRODUCT@"           -- window title, uninstall entry
global_install_basepath = "@PRODUCT@"       -- folder name below Program Files
global_version = "1.0.0.0"
global_company_name = "Contoso Ltd."

-- The product's main program in the install folder: the completion page's
-- start button starts it (as the user), and a folder that holds it counts as
-- an earlier installation (the folder check lets an installation go there).
-- Name your program here once files\ holds it; until then the start button
-- only closes the window.
global_main_app_name = "readme.txt"
global_start_parameter = ""

-- Registry keys of the product and of its entry in "Apps and features".
global_reg_sub_key = "SOFTWARE\\@KEY@"
global_uninst_sub_key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\@KEY@"

-- The window: completion page, licence link, start-with-Windows option.
global_show_completewindow = true
global_licence_url = "https://www.example.com/licence"
global_startup_check_visable = false
global_startup_check = false

-- The scripts may choose the silent mode themselves (the uninstall does).
global_enable_ss_install = true
