if(self.origin!==o)return self.origin;document.dispatchEvent(new CustomEvent('kelvaro-page-calls',{detail:{f:JSON.parse(f),t:JSON.parse(t)}}));return true;
