
-- Test variant of the install script (appended to the shipped one): the
-- installation fails at the step the environment variable CONTOSO_FAULT
-- names, with a script error or, when CONTOSO_FAULT_EXIT is set, with the
-- script ending the run with code 9. A step is the first call of a function.
local contoso_fault = os.getenv("CONTOSO_FAULT")
local contoso_fault_steps = {
  files = "Lua_ExtractResource",   -- the payload written, nothing else yet
  registry = "Lua_RegVarByCSIDL",  -- the product key and the uninstall entry written
  shortcuts = "add_firewall_rule", -- DLL registrations, shortcuts and the Run value done
  service = "RunApp",              -- the firewall rule added and the service created (its --install)
}
local contoso_fault_at = contoso_fault and contoso_fault_steps[contoso_fault]
if contoso_fault_at then
  local original = _G[contoso_fault_at]
  _G[contoso_fault_at] = function(...)
    Lua_Logout("fault injected at " .. contoso_fault)
    -- With CONTOSO_FAULT_WAIT naming a file, the fault waits for it (at most
    -- a minute): the test holds a file open meanwhile.
    local wait_for = os.getenv("CONTOSO_FAULT_WAIT")
    for _ = 1, 600 do
      if not wait_for or Lua_PathFileExists(wait_for) then break end
      Sleep(100)
    end
    if os.getenv("CONTOSO_FAULT_EXIT") then os.exit(9) end
    error("fault injected at " .. contoso_fault)
    return original(...)
  end
end

-- CONTOSO_FAULT=support: the payload's support DLL is taken away once the
-- payload is written (as a product whose payload lacks it), and the script
-- goes on.
if contoso_fault == "support" then
  local original = Lua_ExtractResource
  Lua_ExtractResource = function(...)
    local dll = global_install_path .. "\\ContosoSupport.dll"
    if Lua_PathFileExists(dll) then
      Lua_Logout("fault injected at support: " .. tostring(Lua_DeleteFileEx(dll)))
    end
    return original(...)
  end
end
