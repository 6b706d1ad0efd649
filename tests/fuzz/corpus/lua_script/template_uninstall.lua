-- uninstall.lua: the uninstall procedure of the product named in config.lua.
--
-- The installation keeps it in the install folder as Uninst.dar1. Started as
-- "uninstall.exe /uninstall" (see install.lua), the installer loads it and
-- calls QVRSE_OnUninstall with the configuration's globals and
-- global_install_path set. Every Lua_ function is available here too.

function QVRSE_OnUninstall()
  local folder = global_install_path
  Lua_Logout("uninstalling from " .. folder)

  Lua_RegVarByCSIDL("COMMPROGRAMS", 23)
  Lua_DelFileRecursive("%COMMPROGRAMS%\\" .. global_product_name)
  Lua_RegDel("HKLM", global_reg_sub_key)
  Lua_RegDel("HKLM", global_uninst_sub_key)

  -- Everything but the running uninstall.exe goes now; it and the folder
  -- go at the next restart of Windows.
  Lua_DelFileRecursive(folder)
  Lua_DeleteFileAfterReboot(folder .. "\\uninstall.exe")
  Lua_DeleteFileAfterReboot(folder)
end
